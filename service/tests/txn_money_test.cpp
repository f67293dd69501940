/* The money record: every road of a payment (the server's answer, the undo
 * of an approval, what ended the request) against the answer a point of
 * sale gets, and docs/flows.md's money table against the record's. */
#include "tests/txn_fixture.h"

#include "core/shared.h"
#include "core/txn_money.h"

#include <corlane/text.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

using namespace txntest;

namespace {

// Each value is one way the payment request itself can end. NotSent means the connection failed
// before anything went out; the other seven start from a request that was sent. Approved and
// Duplicate are the two treated as an approval that may have to be undone. The order is tied to
// the strings in name(), which are picked by position.
enum class Answer { NotSent, NotTaken, Declined, Approved, Duplicate, Unreadable, Dropped, Unanswered };
// What became of the attempt to undo an approval. None belongs to the roads with nothing to undo
// and to approvals that no cause ended. The two duplicates differ in whether the DUPL answer names
// a ttid, which changes both the event that is read and the text the point of sale gets.
enum class Undo { None, Undone, Refused, NotSent, Unanswered, Dropped, Duplicate, DuplicateUnnamed };

// The enumerator's value is the index, so the strings must stand in the order of Answer, and a new
// enumerator needs its string here, or the lookup runs past the array.
const char *name(Answer a) {
    static const char *const n[] = {"not sent",  "not taken",  "declined", "approved",
                                    "duplicate", "unreadable", "dropped",  "unanswered"};
    return n[static_cast<int>(a)];
}

// Indexed by value like the overload for Answer, so the two lists must change together. The
// overloads let the trace message call name() for both halves of a road.
const char *name(Undo u) {
    static const char *const n[] = {"none",       "undone",  "refused",   "not sent",
                                    "unanswered", "dropped", "duplicate", "duplicate naming none"};
    return n[static_cast<int>(u)];
}

/* The word a flow gives the answer when this cause ends it (the cause's
 * own word for a cancel is the record's to give). */
int flow_word(o_money_cause_t c) {
    // Both sides of the big test use this mapping: the test writes the code into the result as a
    // flow would, and expected() turns the same code into the word it looks for.
    switch (c) {
    case O_CAUSE_CARD_DECLINE:
        return O_ERR_EMV_CARD_DENY;
    case O_CAUSE_CARD_REMOVED:
        return O_ERR_EMV_CARD_REMOVED;
    case O_CAUSE_TERMINAL:
        return O_ERR_DEVICE_ERROR;
    case O_CAUSE_MAC:
        return O_ERR_MAC_FAILURE;
    case O_CAUSE_DATABASE:
        return O_ERR_DBFAILURE;
    // A cancel and a dialog time-out land here too. expected() computes this word for them but
    // then takes its own cause word, and the test does not write it into the result for them.
    default:
        return O_ERR_CANCELED;
    }
}

/* What the server's answer puts in the result when the flow reads it. */
void read_answer(o_txn_t *txn, Answer a) {
    Q_hash_dict_t *ans = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    // The starting pair is changed by halves: Duplicate and NotTaken keep this word and replace
    // the event, Declined keeps the event and replaces the word, and Approved replaces both.
    int word = O_ERR_QUORVAN_ERROR;
    o_money_event_t ev = O_MONEY_EV_DECLINED;
    switch (a) {
    // The ttid 100001 and the auth A1B2C3 are what the record must hold on to; later tests look
    // for 100001 in the answer and in the card state.
    case Answer::Approved:
        Q_hash_dict_insert(ans, "code", "AUTH");
        Q_hash_dict_insert(ans, "auth", "A1B2C3");
        Q_hash_dict_insert(ans, "ttid", "100001");
        Q_hash_dict_insert(ans, "verbiage", "APPROVED");
        word = O_ERR_SUCCESS;
        ev = O_MONEY_EV_APPROVED;
        break;
    case Answer::Duplicate:
        Q_hash_dict_insert(ans, "code", "DUPL");
        Q_hash_dict_insert(ans, "ttid", "100001");
        Q_hash_dict_insert(ans, "verbiage", "Duplicate transaction");
        ev = O_MONEY_EV_DUPLICATE;
        break;
    // The server did reply here, but with a processor time-out, so the event says the sale was not
    // taken. That is what lets a standin follow, as it may after a failed connection.
    case Answer::NotTaken:
        Q_hash_dict_insert(ans, "code", "TIMEOUT");
        Q_hash_dict_insert(ans, "verbiage", "Processor timeout");
        ev = O_MONEY_EV_NOT_TAKEN;
        break;
    // Stands for Declined: the callers either name Approved or Declined outright or have dealt
    // with the roads that bring no readable answer before they call.
    default:
        Q_hash_dict_insert(ans, "code", "DENY");
        Q_hash_dict_insert(ans, "phard_code", "DECLINE");
        Q_hash_dict_insert(ans, "verbiage", "DECLINE");
        word = O_ERR_QUORVAN_PROC_ERROR;
        break;
    }
    // Only the approval and the duplicate name a ttid, so a decline or a processor time-out leaves
    // the transaction's ttid as it was.
    if (!Q_str_isempty(Q_hash_dict_get(ans, "ttid")))
        txn->ttid = Q_hash_dict_get(ans, "ttid");
    // The record gets the server's word and the filtered approval keys first, and the event that
    // gives them their meaning after that. The filtered dictionary is one the caller owns, and
    // reset() hands it to the record, so it is not destroyed here.
    txn->money.server_code = word;
    txn->money.answer.reset(o_money_approval_keys(txn, ans));
    o_money_note(txn, ev, Q_hash_dict_get(ans, "verbiage"));
    // The transaction owns its server response: the earlier one is destroyed before the pointer is
    // replaced, and from then on ans belongs to the transaction and must not be freed here.
    Q_hash_dict_destroy(txn->quorvan_response);
    txn->quorvan_response = ans;
    // Comes last, when the response, the word, the keys and the event are all in place for the
    // flow to take the answer.
    o_money_take_answer(txn, word, nullptr);
}

/* The undo's answer DUPL, naming ttid or none, read as the exchange reads
 * it. */
void undo_duplicate(o_txn_t *txn, const char *ttid) {
    // Builds the answer by hand but lets o_money_read_answer() choose the event, so the undo goes
    // through the same reading as a sale: with a ttid it gives the duplicate event, without one
    // the unnamed duplicate.
    Q_hash_dict_t *ans = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    Q_hash_dict_insert(ans, "code", "DUPL");
    Q_hash_dict_insert(ans, "verbiage", "Duplicate transaction");
    // For a duplicate that names none, the key is left out altogether instead of being stored
    // empty.
    if (ttid != nullptr)
        Q_hash_dict_insert(ans, "ttid", ttid);
    Q_hash_dict_destroy(txn->quorvan_response);
    txn->quorvan_response = ans;
    o_money_note(txn, o_money_read_answer(ans, false), "Duplicate transaction");
}

// What one road must lead to. The word, the auth flag and the reversed flag are checked on every
// road; an empty clause or code means that this road sets no demand on that text.
struct Want {
    // Compared with o_errorcode in the result.
    std::string word;
    bool auth = false; /* the approval's auth (or a DUPL's ttid) is in the answer */
    // Compared with bit 0x2 of the transaction's flow_flags.
    bool reversed = false;
    std::string clause; /* a text the verbiage ends with or holds */
    std::string code;   /* "" for any */
};

/* The answer, from the rules a point of sale reads it by. */
Want expected(Answer a, Undo u, o_money_cause_t c) {
    // Works from the least known to the best known: first the roads where the server's decision is
    // unknown, then those where no money was taken, and last the approvals, which the outcome of
    // the undo decides.
    Want w;
    // These two causes end a request without a result from the flow. The record words them itself,
    // TIMEOUT for the dialog and CANCELED for the cancel, while the other causes show the word the
    // flow wrote.
    bool cancel = c == O_CAUSE_CANCEL || c == O_CAUSE_DIALOG_TIMEOUT;
    std::string cause_word = c == O_CAUSE_DIALOG_TIMEOUT ? "TIMEOUT" : "CANCELED";
    // Empty without a cause. That does no harm, because the branches that read it either test for
    // O_CAUSE_NONE first or belong to an undo, which needs a cause.
    std::string flow = c == O_CAUSE_NONE ? "" : o_errcode_from_enum(flow_word(c));
    switch (a) {
    // On this road and the next two the cause is ignored: nobody knows whether the server took the
    // sale, so a cancel or a card decline must not replace the word that says so.
    case Answer::Unreadable:
        w.word = "QUORVAN_DATA_MISMATCH";
        return w;
    case Answer::Dropped:
        w.word = "QUORVAN_CONNFAIL";
        return w;
    case Answer::Unanswered:
        w.word = "QUORVAN_TIMEOUT";
        // Of the three unknown roads, this is the one whose code is checked as well.
        w.code = "timeout";
        return w;
    // Nothing reached the server, so the cause may speak. Without one the word is
    // QUORVAN_CONNFAIL, a cancel gives CANCELED, a dialog time-out gives TIMEOUT, and a card
    // decline gives the word of O_ERR_EMV_CARD_DENY.
    case Answer::NotSent:
        w.word = c == O_CAUSE_NONE ? "QUORVAN_CONNFAIL" : cancel ? cause_word : flow;
        return w;
    case Answer::NotTaken:
        w.word = c == O_CAUSE_NONE ? "QUORVAN_ERROR" : cancel ? cause_word : flow;
        return w;
    // A decline that is followed by a cause shows the cause, since no money moved either way; the
    // server's own word is left for the road without a cause.
    case Answer::Declined:
        w.word = c == O_CAUSE_NONE ? "QUORVAN_PROC_ERROR" : cancel ? cause_word : flow;
        return w;
    default:
        break;
    }
    // An approval that nothing ended keeps the server's word. A duplicate is worded as an error
    // even though it may have to be undone like an approval.
    std::string approved = a == Answer::Approved ? "SUCCESS" : "QUORVAN_ERROR";
    switch (u) {
    case Undo::None:
        w.word = approved;
        w.auth = true;
        return w;
    // The one outcome that counts as reversed: the cause gives the word, the code becomes DENY and
    // the auth must be gone from the answer.
    case Undo::Undone:
        w.word = cancel ? cause_word : flow;
        w.reversed = true;
        w.code = "DENY";
        return w;
    // An undo that was refused and one that never went out leave the same state, a standing
    // approval. The point of sale therefore gets the cause's word together with the auth and a
    // clause saying that the money is still held.
    case Undo::Refused:
    case Undo::NotSent:
        w.word = cancel ? cause_word : flow;
        w.auth = true;
        w.clause = "the approval was NOT reversed: it stands";
        w.code = "DENY";
        return w;
    // The word is no longer the cause's, because the state of the money is unknown. The text in
    // brackets is the one the test notes with the event, so it must match that string exactly.
    case Undo::Unanswered:
        w.word = "QUORVAN_TIMEOUT";
        w.auth = true;
        w.code = "timeout";
        w.clause =
            "the reversal went unanswered (Transaction timeout): whether the approval stands is unknown";
        return w;
    // Shares the event of the unanswered undo; the noted text is what makes the difference, giving
    // QUORVAN_CONNFAIL here and QUORVAN_TIMEOUT there.
    case Undo::Dropped:
        w.word = "QUORVAN_CONNFAIL";
        w.auth = true;
        w.clause =
            "the reversal went unanswered (Connection closed by the server): whether the approval stands "
            "is unknown";
        return w;
    case Undo::Duplicate:
    case Undo::DuplicateUnnamed:
        // The server holds a request like the undo: the undo may have been
        // taken.  Never "it stands", never undone.
        w.word = "QUORVAN_DATA_MISMATCH";
        w.auth = true;
        // The clause is put together from a start that depends on the ttid and an end that both
        // duplicates share. The 100002 is the ttid the test gives the undo's answer, not the
        // sale's 100001.
        w.clause = u == Undo::Duplicate ? "(DUPL naming ttid 100002: " : "(DUPL naming no ttid: ";
        w.clause += "the Payment Server holds a request like it";
        return w;
    }
    return w;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own while they keep the
// setup and helpers of TxnTest.
class MoneyTest : public TxnTest {};

} // namespace

// Drives a fresh transaction through each possible combination of answer, undo and cause by noting
// the events a flow would note, then compares the finished answer with expected(). The arrays list
// the enumerators by hand, so a new one must be added to them to be tested.
TEST_F(MoneyTest, EveryRoadAnswersWhatTheServerHolds) {
    const Answer answers[] = {Answer::NotSent,   Answer::NotTaken,   Answer::Declined, Answer::Approved,
                              Answer::Duplicate, Answer::Unreadable, Answer::Dropped,  Answer::Unanswered};
    const Undo undos[] = {Undo::None,       Undo::Undone,  Undo::Refused,   Undo::NotSent,
                          Undo::Unanswered, Undo::Dropped, Undo::Duplicate, Undo::DuplicateUnnamed};
    for (Answer a : answers) {
        for (Undo u : undos) {
            // Counting up to O_CAUSES brings a new cause into the test by itself; it may then need
            // a case in flow_word().
            for (int ci = 0; ci < O_CAUSES; ++ci) {
                auto c = static_cast<o_money_cause_t>(ci);
                // Used as a filter: Declined with Undone is skipped, and so is Approved with a
                // cancel but no undo. An approval without a cause runs once, with Undo::None, and
                // an approval with a cause runs with each of the seven other undos.
                bool approval = a == Answer::Approved || a == Answer::Duplicate;
                // An undo follows an approval that a cause ends, and only then.
                if ((u != Undo::None) != (approval && c != O_CAUSE_NONE))
                    continue;
                SCOPED_TRACE(std::string(name(a)) + " / undo " + name(u) + " / " + o_money_cause_name(c));
                o_txn_t *txn = make({{"o_action", "txnrequest"}, {"action", "sale"}, {"amount", "5.00"}});
                txn->o_id = "pos-1";
                // A failed connection is noted without a sent event before it, while all other
                // roads must note that event first: the record treats an approval it never saw go
                // out as a fault.
                if (a == Answer::NotSent) {
                    o_money_note(txn, O_MONEY_EV_CONNECT_FAILED, "cannot connect");
                    o_txn_set_result(txn, O_ERR_QUORVAN_CONNFAIL,
                                     "Failed to connect to the Payment Server: x");
                } else {
                    o_money_note(txn, O_MONEY_EV_SENT);
                    if (a == Answer::Unreadable) {
                        o_money_note(txn, O_MONEY_EV_UNREADABLE);
                    } else if (a == Answer::Dropped) {
                        o_money_note(txn, O_MONEY_EV_LINK_LOST, "Connection closed by the server");
                    } else if (a == Answer::Unanswered) {
                        o_money_note(txn, O_MONEY_EV_TIMED_OUT);
                    } else {
                        read_answer(txn, a);
                    }
                }
                // A standin is allowed just where the server surely holds no sale. It is checked
                // before a cause is noted, as a flow would have to decide it.
                bool standin = a == Answer::NotSent || a == Answer::NotTaken;
                EXPECT_EQ(o_money_may_stand_in(txn), standin);
                // The cause goes to the record first, and the flow's result follows for the causes
                // that have one. The two cancel causes write no result, so their word can come
                // from the record alone.
                if (c != O_CAUSE_NONE) {
                    o_money_end(txn, c);
                    if (c != O_CAUSE_CANCEL && c != O_CAUSE_DIALOG_TIMEOUT)
                        o_txn_set_result(txn, flow_word(c), "DECLINE");
                    // The mark tells the dialog's time-out apart from a cancel that was asked for;
                    // the expected words are TIMEOUT and CANCELED.
                    if (c == O_CAUSE_DIALOG_TIMEOUT)
                        txn->cancel_mark = O_CANCEL_TIMEOUT;
                }
                // True for an approval or a duplicate even when no cause was noted: it tells that
                // there is something to undo, not that the request has ended badly.
                EXPECT_EQ(o_money_must_undo(txn), approval);
                switch (u) {
                case Undo::None:
                    break;
                // No sent event is noted for this undo, so the record goes from the approval
                // straight to an undo that never left.
                case Undo::NotSent:
                    o_money_note(txn, O_MONEY_EV_UNDO_NOT_SENT, "Payment Server not reached");
                    break;
                default:
                    o_money_note(txn, O_MONEY_EV_UNDO_SENT);
                    // The undo's own answer and a cancel's reset wipe the
                    // result: the record holds the approval.
                    Q_hash_dict_t *wiped = Q_hash_dict_duplicate(txn->result);
                    Q_hash_dict_remove(wiped, "auth");
                    // The copy is handed over and not destroyed here. Taking out auth proves that
                    // the later answer gets it from the record and not from what the result
                    // happened to hold.
                    o_money_put_result(txn, wiped);
                    if (u == Undo::Undone)
                        o_money_note(txn, O_MONEY_EV_UNDONE);
                    else if (u == Undo::Refused)
                        o_money_note(txn, O_MONEY_EV_UNDO_REFUSED, "refused");
                    else if (u == Undo::Unanswered)
                        o_money_note(txn, O_MONEY_EV_UNDO_UNANSWERED, "Transaction timeout");
                    else if (u == Undo::Dropped)
                        o_money_note(txn, O_MONEY_EV_UNDO_UNANSWERED, "Connection closed by the server");
                    else
                        undo_duplicate(txn, u == Undo::Duplicate ? "100002" : nullptr);
                    // An undo the answer left in flight the flow reads as
                    // refused: a void follows a reversal, and a refused void
                    // leaves the approval standing.
                    if (txn->money.fact == O_MONEY_UNDO_SENT)
                        o_money_note(txn, O_MONEY_EV_UNDO_REFUSED, "refused");
                    break;
                }
                // All events are in by now, and this call writes the final answer that the checks
                // below read.
                o_money_answer(txn);
                Want w = expected(a, u, c);
                EXPECT_EQ(get(txn->result, "o_errorcode"), w.word);
                // A duplicate's answer carries no auth, so its ttid is the key that shows the
                // approval being kept.
                std::string key = a == Answer::Duplicate ? "ttid" : "auth";
                if (w.auth) {
                    EXPECT_TRUE(Q_hash_dict_has(txn->result, key.c_str())) << key;
                } else {
                    EXPECT_FALSE(Q_hash_dict_has(txn->result, "auth"));
                }
                EXPECT_EQ((txn->flow_flags & 0x2u) != 0, w.reversed);
                std::string verbiage = get(txn->result, "verbiage");
                if (!w.clause.empty()) {
                    EXPECT_NE(verbiage.find(w.clause), std::string::npos) << verbiage;
                }
                // Checked in both directions and on every road: the words must appear where the
                // approval is known to stand and be absent where it was undone or its state is
                // unknown, because a point of sale acts on them.
                EXPECT_EQ(verbiage.find("it stands") != std::string::npos,
                          w.clause.find("it stands") != std::string::npos)
                    << verbiage;
                if (!w.code.empty()) {
                    EXPECT_EQ(get(txn->result, "code"), w.code);
                }
                EXPECT_EQ(o_money_device_failed(txn), c == O_CAUSE_TERMINAL);
                o_txn_destroy(txn);
            }
        }
    }
}

// Once the request timed out the fact is unknown, and a late approval must not change it. The same
// holds for causes, where the first one noted is kept.
TEST_F(MoneyTest, FirstCauseStaysAndTheRecordRefusesIllegalChanges) {
    o_txn_t *txn = make({{"o_action", "txnrequest"}, {"action", "sale"}, {"amount", "5.00"}});
    o_money_note(txn, O_MONEY_EV_SENT);
    o_money_note(txn, O_MONEY_EV_TIMED_OUT);
    // An answer after the time-out does not make the unknown known.
    o_money_note(txn, O_MONEY_EV_APPROVED);
    EXPECT_EQ(txn->money.fact, O_MONEY_UNKNOWN);
    // The server may have charged the card, so a standin now could charge it a second time.
    EXPECT_FALSE(o_money_may_stand_in(txn));
    // The order matters: the cancel comes first and must stay the cause, while the terminal's
    // failure is still remembered apart from it.
    o_money_end(txn, O_CAUSE_CANCEL);
    o_money_end(txn, O_CAUSE_TERMINAL);
    EXPECT_EQ(txn->money.cause, O_CAUSE_CANCEL);
    // A terminal that failed after another cause failed all the same.
    EXPECT_TRUE(o_money_device_failed(txn));
    o_txn_destroy(txn);
}

// Follows a locally approved sale whose upload is out when the request ends. A card decline and a
// cancel must give the same answer, since neither changes what is unknown about the upload.
TEST_F(MoneyTest, StandinUndoneWhileItsUploadIsOutIsUnknownWithItsLocalId) {
    for (o_money_cause_t c : {O_CAUSE_CARD_DECLINE, O_CAUSE_CANCEL}) {
        SCOPED_TRACE(o_money_cause_name(c));
        o_txn_t *txn = make({{"o_action", "txnrequest"}, {"action", "sale"}, {"amount", "5.00"}});
        o_money_note(txn, O_MONEY_EV_CONNECT_FAILED, "cannot connect");
        txn->ttid = "O1234";
        // The failed connection above is what opens the way to a standin. Its auth and local id
        // are given to the record here, and both must come back in the answer although the undo
        // did not settle.
        o_money_standin_approved(txn, "SA0001", "STANDIN AUTH");
        o_money_answer_ttid(txn, "O1234");
        o_money_note(txn, O_MONEY_EV_STANDIN_STORED, "5.00");
        o_money_end(txn, c);
        // A stored standin counts as an approval to undo just like one from the server; without
        // that the rest of the test would mean nothing, so it stops here.
        ASSERT_TRUE(o_money_must_undo(txn));
        o_money_note(txn, O_MONEY_EV_STANDIN_UNSETTLED, "its upload is out, unanswered");
        EXPECT_EQ(txn->money.fact, O_MONEY_UNDO_UNKNOWN);
        EXPECT_TRUE(o_money_unknown(txn));
        o_money_answer(txn);
        // Neither the card's word nor CANCELED may appear: an unsettled standin is worded like an
        // unanswered reversal.
        EXPECT_EQ(get(txn->result, "o_errorcode"), "QUORVAN_TIMEOUT");
        EXPECT_EQ(get(txn->result, "code"), "timeout");
        EXPECT_EQ(get(txn->result, "ttid"), "O1234");
        EXPECT_EQ(get(txn->result, "auth"), "SA0001");
        std::string verbiage = get(txn->result, "verbiage");
        EXPECT_NE(verbiage.find("whether the approval stands is unknown"), std::string::npos) << verbiage;
        EXPECT_EQ(verbiage.find("it stands"), std::string::npos) << verbiage;
        o_txn_destroy(txn);
    }
}

TEST_F(MoneyTest, StandinAfterANotTakenReplyNamingATtidIsUndoneByItsLocalId) {
    // The reply that did not take the sale names a ttid of its own: nothing
    // of it is the standin's, whose undo (refused or unanswered) names the
    // local id it is stored and uploaded by.
    for (o_money_event_t undo : {O_MONEY_EV_STANDIN_UNSETTLED, O_MONEY_EV_STANDIN_KEPT}) {
        SCOPED_TRACE(undo);
        o_txn_t *txn = make({{"o_action", "txnrequest"}, {"action", "sale"}, {"amount", "5.00"}});
        o_money_note(txn, O_MONEY_EV_SENT);
        Q_hash_dict_t *ans = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
        Q_hash_dict_insert(ans, "code", "TIMEOUT");
        // This is the number that must not turn up later. The answer has to name O1234, the id set
        // once the standin takes over.
        Q_hash_dict_insert(ans, "ttid", "100077");
        txn->money.server_code = O_ERR_QUORVAN_ERROR;
        txn->money.answer.reset(o_money_approval_keys(txn, ans));
        o_money_note(txn, O_MONEY_EV_NOT_TAKEN, "not taken");
        txn->quorvan_response = ans;
        o_money_take_answer(txn, O_ERR_QUORVAN_ERROR, nullptr);
        txn->ttid = "O1234";
        o_money_standin_approved(txn, "SA0001", "STANDIN AUTH");
        o_money_answer_ttid(txn, "O1234");
        o_money_note(txn, O_MONEY_EV_STANDIN_STORED, "5.00");
        o_money_end(txn, O_CAUSE_CARD_DECLINE);
        o_money_note(txn, undo, "kept");
        o_money_answer(txn);
        EXPECT_EQ(get(txn->result, "ttid"), "O1234");
        EXPECT_EQ(get(txn->result, "auth"), "SA0001");
        // The whole order of events, from the refused sale through the standin to its undo, is
        // legal for the record, so no fault may be marked.
        EXPECT_FALSE(txn->money.fault) << txn->money.fault_text;
        o_txn_destroy(txn);
    }
}

// Table test of the one function that turns a server answer into an event. It needs no
// transaction, as the answer, the table flag and the processor name are all it is given.
TEST(MoneyRead, OneReadingOfAServerAnswer) {
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, const char *>> pairs;
        // Says that the reply came as a table; such a reply is unreadable as a payment answer even
        // when a code of AUTH stands beside it.
        bool table;
        // Changes which refusals mean that the sale was not taken. For spdh, CONN_MAXATTEMPTS
        // does, while a DENY with RETRY is read as a plain decline.
        const char *processor;
        o_money_event_t want;
    };
    // The code is what makes an answer readable: a reply with a ttid and an auth but no code, or
    // an empty one, is unreadable, while a bare SUCCESS is an approval. The line between declined
    // and not taken matters most, since a standin may follow only the second.
    const std::vector<Case> cases = {
        {"approved", {{"code", "AUTH"}, {"ttid", "1"}, {"auth", "A"}}, false, nullptr, O_MONEY_EV_APPROVED},
        {"success", {{"code", "SUCCESS"}}, false, nullptr, O_MONEY_EV_APPROVED},
        {"duplicate of a ttid", {{"code", "DUPL"}, {"ttid", "9"}}, false, nullptr, O_MONEY_EV_DUPLICATE},
        {"duplicate naming none", {{"code", "DUPL"}}, false, nullptr, O_MONEY_EV_DUPLICATE_UNNAMED},
        {"declined", {{"code", "DENY"}, {"phard_code", "DECLINE"}}, false, nullptr, O_MONEY_EV_DECLINED},
        {"server time-out", {{"code", "TIMEOUT"}}, false, nullptr, O_MONEY_EV_NOT_TAKEN},
        {"max attempts",
         {{"code", "FAIL"}, {"msoft_code", "CONN_MAXATTEMPTS"}},
         false,
         "spdh",
         O_MONEY_EV_NOT_TAKEN},
        {"spdh reads only max attempts",
         {{"code", "DENY"}, {"phard_code", "RETRY"}},
         false,
         "spdh",
         O_MONEY_EV_DECLINED},
        {"no reply", {{"code", "DENY"}, {"phard_code", "NOREPLY"}}, false, nullptr, O_MONEY_EV_NOT_TAKEN},
        {"a table", {}, true, nullptr, O_MONEY_EV_UNREADABLE},
        {"a table with pairs beside", {{"code", "AUTH"}}, true, nullptr, O_MONEY_EV_UNREADABLE},
        {"an empty frame", {}, false, nullptr, O_MONEY_EV_UNREADABLE},
        {"no code", {{"ttid", "1"}, {"auth", "A"}}, false, nullptr, O_MONEY_EV_UNREADABLE},
        {"an empty code", {{"code", ""}}, false, nullptr, O_MONEY_EV_UNREADABLE},
    };
    for (const Case &c : cases) {
        Q_hash_dict_t *d = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
        for (const auto &kv : c.pairs)
            Q_hash_dict_insert(d, kv.first, kv.second);
        EXPECT_EQ(o_money_read_answer(d, c.table, c.processor), c.want) << c.what;
        Q_hash_dict_destroy(d);
    }
    // A missing answer is read like an empty one and must not be taken for a decline.
    EXPECT_EQ(o_money_read_answer(nullptr, false), O_MONEY_EV_UNREADABLE);
}

namespace {
// A static behind a function lets the handler, a lambda that captures nothing, reach the list. The
// tests share it, so they clear it before each part.
std::vector<std::string> &faults() {
    static std::vector<std::string> v;
    return v;
}
} // namespace

// Covers a change the record must refuse, money keys written into the result from outside, and a
// request that is no payment and is therefore left alone.
TEST_F(MoneyTest, AnIllegalChangeIsAFaultAndTheAnswerUnknown) {
    // The handler is not tied to a transaction, so the earlier one is kept and put back at the
    // end; otherwise later tests would report into this list.
    o_money_fault_handler_t before =
        o_money_set_fault_handler([](const char *what) { faults().emplace_back(what); });
    faults().clear();
    // An approval the record never saw go out.
    o_txn_t *txn = make({{"o_action", "txnrequest"}, {"action", "sale"}, {"amount", "5.00"}});
    o_money_note(txn, O_MONEY_EV_APPROVED, "APPROVED");
    EXPECT_EQ(txn->money.fact, O_MONEY_NOT_SENT);
    o_money_end(txn, O_CAUSE_CANCEL);
    o_money_answer(txn);
    // One illegal step gives one fault: ending the request and writing its answer must not report
    // it again.
    EXPECT_EQ(faults().size(), 1u);
    // The cancel does not get to word the answer. After a fault the record cannot vouch for the
    // money, so the result is an internal error whose text starts with the unknown outcome.
    EXPECT_EQ(txn->result_code, O_ERR_INTERNAL_ERROR);
    EXPECT_EQ(get(txn->result, "verbiage").rfind("Outcome unknown: ", 0), 0u) << get(txn->result, "verbiage");
    o_txn_destroy(txn);
    // A money key written outside the record never reaches the answer: the
    // money part is the record's, and the answer takes it whole as it goes
    // out, whatever the result held under those keys.
    faults().clear();
    txn = make({{"o_action", "txnrequest"}, {"action", "sale"}, {"amount", "5.00"}});
    o_money_note(txn, O_MONEY_EV_SENT);
    read_answer(txn, Answer::Approved);
    o_money_answer(txn);
    EXPECT_TRUE(faults().empty()) << faults()[0];
    EXPECT_EQ(get(txn->result, "ttid"), "100001");
    // A wrong ttid is written straight into the result, and the next o_money_answer() puts 100001
    // back without a fault. The same write after o_money_emit() is a fault, as the exit test
    // shows.
    Q_hash_dict_insert(txn->result, "ttid", "100002");
    o_money_answer(txn);
    EXPECT_TRUE(faults().empty()) << faults()[0];
    EXPECT_EQ(get(txn->result, "ttid"), "100001");
    EXPECT_EQ(txn->result_code, O_ERR_SUCCESS);
    o_txn_destroy(txn);
    // Whatever the key, whatever the word; written directly, given in a
    // result, or before the record first wrote the answer: the answer that
    // goes out holds what the record holds (nothing, where it holds none),
    // and a key given in a result is simply absent from it.
    enum class How { Direct, Given, Early };
    for (How how : {How::Direct, How::Given, How::Early}) {
        for (const char *key : {"auth", "code", "o_standin", "phard_code"}) {
            SCOPED_TRACE(std::string(key) + " " + std::to_string(static_cast<int>(how)));
            faults().clear();
            txn = make({{"o_action", "txnrequest"}, {"action", "sale"}, {"amount", "5.00"}});
            // Early leaves the record without an event, so the key is written before the record
            // has given any answer.
            if (how != How::Early) {
                o_money_note(txn, O_MONEY_EV_SENT);
                read_answer(txn, Answer::Declined);
            }
            const std::string was = answer(txn, key);
            // A result given as a dictionary keeps its plain text but loses the money key, so the
            // key is missing at once and not just after the record writes again.
            if (how == How::Given) {
                Q_hash_dict_t *d = Q_hash_dict_create(2, 75, Q_DICT_NOCASE);
                Q_hash_dict_insert(d, key, "AUTH");
                Q_hash_dict_insert(d, "verbiage", "the flow's text");
                o_txn_set_result_dict(txn, O_ERR_SUCCESS, d);
                Q_hash_dict_destroy(d);
                EXPECT_EQ(get(txn->result, "verbiage"), "the flow's text");
                EXPECT_EQ(get(txn->result, key), "<none>");
            } else {
                Q_hash_dict_insert(txn->result, key, "AUTH");
            }
            // The first event for Early. For the other two it is a second sent event after a
            // decline, which must neither change the answer nor count as a fault.
            o_money_note(txn, O_MONEY_EV_SENT);
            EXPECT_EQ(answer(txn, key), was);
            o_money_emit(txn);
            EXPECT_EQ(get(txn->result, key), was);
            EXPECT_TRUE(faults().empty()) << faults()[0];
            o_txn_destroy(txn);
        }
    }
    // Not a payment: its answer is its own.
    faults().clear();
    // A ping has no money part, so a code in its result is neither taken away nor reported.
    txn = make({{"o_action", "ping"}});
    o_txn_set_result(txn, O_ERR_SUCCESS, "pong");
    Q_hash_dict_insert(txn->result, "code", "AUTH");
    o_txn_set_result(txn, O_ERR_SUCCESS, "pong");
    EXPECT_TRUE(faults().empty());
    o_txn_destroy(txn);
    o_money_set_fault_handler(before);
}

// One filter decides which keys of a server answer become part of an approval, and a second copy
// serves the passthrough. The test holds them side by side.
TEST_F(MoneyTest, OneFilterForTheApprovalKeys) {
    o_txn_t *txn = make(
        {{"o_action", "txnrequest"}, {"action", "ebtfssale"}, {"amount", "10.00"}, {"o_foodamount", "4.00"}});
    // With the food class the approved amount is the food part: of 10.00 asked, o_foodamount is
    // 4.00, so authamount must be 4.00 although the server named none.
    txn->card_class = O_CLASS_EBT_FOOD;
    Q_hash_dict_t *ans =
        request({{"code", "AUTH"}, {"auth", "X1"}, {"ttid", "7"}, {"mac", "m"}, {"tpk", "k"}});
    Q_hash_dict_t *keys = o_money_approval_keys(txn, ans);
    EXPECT_EQ(get(keys, "authamount"), "4.00");
    EXPECT_EQ(get(keys, "o_wasfood"), "yes");
    EXPECT_FALSE(Q_hash_dict_has(keys, "mac"));
    EXPECT_FALSE(Q_hash_dict_has(keys, "tpk"));
    Q_hash_dict_destroy(keys);
    // A full approval names no authamount.
    Q_hash_dict_insert(ans, "authamount", "10.00");
    // Without the food class the server's authamount of 10.00 equals the amount asked for, and a
    // full approval leaves the key out.
    txn->card_class = 0;
    keys = o_money_approval_keys(txn, ans);
    EXPECT_FALSE(Q_hash_dict_has(keys, "authamount"));
    Q_hash_dict_destroy(keys);
    // The service's own keys are never read from a server: not into the
    // approval, not into a passthrough's copy of the answer.
    const char *const own[] = {"o_standin", "o_standin_void", "o_voided_ttid", "o_card_state", "o_flowflags"};
    for (const char *k : own)
        Q_hash_dict_insert(ans, k, "from the server");
    keys = o_money_approval_keys(txn, ans);
    // The two results differ on purpose: the service's own keys are missing from both, but the
    // passthrough copy keeps the server's mac, which the approval keys drop.
    Q_hash_dict_t *copy = o_money_server_answer(ans);
    for (const Q_hash_dict_t *d :
         {static_cast<const Q_hash_dict_t *>(keys), static_cast<const Q_hash_dict_t *>(copy)}) {
        for (const char *k : own)
            EXPECT_FALSE(Q_hash_dict_has(d, k)) << k;
        EXPECT_EQ(get(d, "auth"), "X1");
    }
    EXPECT_EQ(get(copy, "mac"), "m");
    Q_hash_dict_destroy(copy);
    Q_hash_dict_destroy(keys);
    Q_hash_dict_destroy(ans);
    o_txn_destroy(txn);
}

// Checks the last step before an answer leaves. Here a foreign money key is no longer quietly
// overwritten as before the emit; it turns the whole answer into an unknown one.
TEST_F(MoneyTest, TheExitHoldsTheAnswerToTheRecord) {
    o_money_fault_handler_t before =
        o_money_set_fault_handler([](const char *what) { faults().emplace_back(what); });
    // A money key put into an answer on its way out, by any name or case,
    // after the finisher: a fault, and the answer unknown.
    for (const char *key : {"ttid", "TTID", "o_standin", "rcpt_resp_code", "auth"}) {
        SCOPED_TRACE(key);
        faults().clear();
        o_txn_t *txn = make({{"o_action", "txnrequest"}, {"action", "sale"}, {"amount", "5.00"}});
        o_money_note(txn, O_MONEY_EV_SENT);
        read_answer(txn, Answer::Declined);
        o_money_answer(txn);
        o_money_emit(txn);
        // Written after o_money_emit(), when the record has had its last say. TTID checks that a
        // different case does not get past the comparison.
        Q_hash_dict_insert(txn->result, key, "999999");
        o_money_exit(txn);
        EXPECT_EQ(faults().size(), 1u);
        EXPECT_EQ(txn->result_code, O_ERR_INTERNAL_ERROR);
        // No ttid follows the semicolon, because a faulted answer cannot say which charge it is
        // about; a clean approval gives "charged;100001".
        EXPECT_EQ(get(txn->result, "o_card_state"), "unknown;");
        EXPECT_EQ(get(txn->result, key), "<none>");
        o_txn_destroy(txn);
    }
    // A clean approval leaves as it is, with its card state; o_flowflags is
    // the request's own.
    faults().clear();
    o_txn_t *txn = make({{"o_action", "txnrequest"}, {"action", "sale"}, {"amount", "5.00"}});
    o_money_note(txn, O_MONEY_EV_SENT);
    read_answer(txn, Answer::Approved);
    o_money_answer(txn);
    o_money_emit(txn);
    // Unlike the money keys above, this one is dropped without a fault.
    Q_hash_dict_insert(txn->result, "o_flowflags", "REVERSED");
    o_money_exit(txn);
    EXPECT_TRUE(faults().empty()) << faults()[0];
    EXPECT_EQ(txn->result_code, O_ERR_SUCCESS);
    EXPECT_EQ(get(txn->result, "o_card_state"), "charged;100001");
    EXPECT_EQ(get(txn->result, "o_flowflags"), "<none>");
    // Leaving twice (the answer after the terminal's wind-down) says the same.
    o_money_exit(txn);
    EXPECT_TRUE(faults().empty()) << faults()[0];
    EXPECT_EQ(get(txn->result, "o_card_state"), "charged;100001");
    o_txn_destroy(txn);
    o_money_set_fault_handler(before);
}

namespace {

// Splits a table row at its bars. Starting at index 1 skips the leading bar, and each later bar
// closes a cell, so "| a |  | b |" gives "a", "" and "b". Text after the last bar is dropped, and
// a bar inside a cell would split it.
std::vector<std::string> cells(const std::string &line) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '|') {
            // Trims spaces but not tabs. A cell of blanks finds no character at all and must
            // become an empty string before substr() is reached.
            size_t b = cur.find_first_not_of(' ');
            size_t e = cur.find_last_not_of(' ');
            out.push_back(b == std::string::npos ? "" : cur.substr(b, e - b + 1));
            cur.clear();
        } else {
            cur += line[i];
        }
    }
    return out;
}

/* The rows of the table under a heading of docs/flows.md. */
std::vector<std::vector<std::string>> doc_table(const std::string &heading) {
    // The tests may run from another directory, so the source tree can be named in the
    // environment. A file that cannot be opened gives no rows, which the size checks of the
    // callers report.
    const char *src = std::getenv("Q_SOURCE_DIR");
    std::ifstream in(std::string(src != nullptr ? src : ".") + "/docs/flows.md");
    std::vector<std::vector<std::string>> rows;
    std::string line;
    bool in_section = false;
    bool header = true;
    while (std::getline(in, line)) {
        // Any heading, whatever its level, ends the section being read. The heading is matched as
        // a part of the line, so its text must not occur in an earlier heading.
        if (line.rfind("#", 0) == 0) {
            if (in_section)
                break;
            in_section = line.find(heading) != std::string::npos;
            continue;
        }
        if (!in_section || line.rfind("|", 0) != 0)
            continue;
        // Skips the title row and the dashes below it. The flag is not set again, so each section
        // may hold one table: a second one would give its title lines as rows.
        if (header) {
            header = line.find("---") == std::string::npos;
            continue;
        }
        rows.push_back(cells(line));
    }
    return rows;
}

std::string yes(bool b) {
    return b ? "yes" : "no";
}

std::string code_cell(const o_money_row_t &r) {
    // A fixed code is shown in backticks as in the docs. Without one the cell says where the code
    // comes from, which depends on whether the row's word is the unknown one.
    if (r.code != nullptr)
        return std::string("`") + r.code + "`";
    return r.word == O_MONEY_WORD_UNKNOWN ? "the unknown one's" : "the flow's";
}

std::string clause_cell(o_money_clause_t c) {
    switch (c) {
    case O_MONEY_CLAUSE_STANDS:
        return "\"the approval was NOT reversed: it stands\"";
    case O_MONEY_CLAUSE_UNKNOWN:
        // The dots are a single character that stands for the reason, and the docs must use the
        // same one for the cells to be equal.
        return "\"the reversal went unanswered (…): whether the approval stands is unknown\"";
    default:
        return "";
    }
}

} // namespace

// Rebuilds the docs' rows from o_money_row() and the name functions, so a change to the record's
// table fails here until the docs follow.
TEST(MoneyDocs, TheDocsMoneyTableIsTheRecordsTable) {
    auto rows = doc_table("The money record");
    std::vector<std::vector<std::string>> want;
    // Facts run outside and endings inside, which fixes the order of the rows: the row for fact f
    // and ending e is at f times O_MONEY_ENDINGS plus e.
    for (int f = 0; f < O_MONEY_FACTS; ++f) {
        for (int e = 0; e < O_MONEY_ENDINGS; ++e) {
            auto fact = static_cast<o_money_fact_t>(f);
            auto ending = static_cast<o_money_ending_t>(e);
            o_money_row_t r = o_money_row(fact, ending);
            want.push_back({std::string("`") + o_money_fact_name(fact) + "`", o_money_ending_name(ending),
                            o_money_word_name(r.word), code_cell(r), yes(r.keys), clause_cell(r.clause),
                            yes(r.reversed), yes(r.standin), o_money_card_name(r.card)});
        }
    }
    // Stops the test on a difference, because the loop below reads rows by the index of want.
    ASSERT_EQ(rows.size(), want.size()) << "docs/flows.md's money record table has a row per fact and ending";
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(rows[i], want[i]) << "row " << i + 1;

    auto causes = doc_table("What ends a request");
    // One row less than there are causes, as value 0 has no row; cause c is therefore found at
    // index c - 1.
    ASSERT_EQ(causes.size(), static_cast<size_t>(O_CAUSES) - 1);
    for (int c = 1; c < O_CAUSES; ++c) {
        auto cause = static_cast<o_money_cause_t>(c);
        std::vector<std::string> w = {o_money_cause_name(cause),
                                      o_money_ending_name(o_money_ending_of(cause)),
                                      o_money_cause_fails_terminal(cause) ? "failed" : "kept"};
        EXPECT_EQ(causes[static_cast<size_t>(c - 1)], w);
    }
}
