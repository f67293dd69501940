// The EPE prompts that wait for the cardholder on a page of the terminal's
// payment application: confirmation (TwoButton), numeric input
// (VariableNumber), the menu (Menu) and its users, card class, list and
// amount selection.  Each shows its page, then polls "page/event" until an
// event of that page decides.
#include "epe/epe_flows_int.h"

#include <corlane/text.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The states of the prompt machines (menu, confirm, input): page variables, the page, then
// its events polled until one decides.
#define EPE_PROMPT_STATES(S)                                                                                 \
    S(VARS, 1)                                                                                               \
    S(VARS_RECEIVE, 2)                                                                                       \
    S(SHOW, 3)                                                                                               \
    S(SHOWN, 4)                                                                                              \
    S(POLL, 5)                                                                                               \
    S(EVENT, 6)
// The menu, confirm and input machines share these numbers, so the event handler of each can name
// epe_prompt::POLL as the state to go back to. EVENT and POLL alternate until poll_receive gets a
// decision or an error.
Q_SM_STATES(epe_prompt, EPE_PROMPT_STATES)
#undef EPE_PROMPT_STATES

// The state of the list-selection machine.
#define EPE_SELECT_LIST_STATES(S) S(MENU, 7)
Q_SM_STATES(epe_select_list, EPE_SELECT_LIST_STATES)
#undef EPE_SELECT_LIST_STATES

// The states of the card-class machine.
#define EPE_CARD_CLASS_STATES(S)                                                                             \
    S(SETUP, 1)                                                                                              \
    S(MENU, 2)                                                                                               \
    S(RESULT, 3)
Q_SM_STATES(epe_card_class, EPE_CARD_CLASS_STATES)
#undef EPE_CARD_CLASS_STATES

// The states of the amount-selection machine.
#define EPE_SELECT_AMOUNT_STATES(S)                                                                          \
    S(SETUP, 1)                                                                                              \
    S(MENU, 2)                                                                                               \
    S(CHOSEN, 3)                                                                                             \
    S(INPUT, 4)                                                                                              \
    S(TYPED, 5)
Q_SM_STATES(epe_select_amount, EPE_SELECT_AMOUNT_STATES)
#undef EPE_SELECT_AMOUNT_STATES

// Wait times of the prompts (ms).
constexpr uint64_t CONFIRM_MS = 600000;
// These limits cover the whole wait for the user, not a single poll: the timer starts once the
// page is shown, and polling again does not restart it. 150000 ms is two and a half minutes,
// against ten minutes for the confirmation.
constexpr uint64_t INPUT_MS = 150000;
constexpr uint64_t MENU_MS = 150000;

// ---- the page-event poll ----

// What an event of the shown page decides.
enum Decision { POLL_AGAIN, DECIDED_DONE, DECIDED_ERROR };

// Sends one event request; the reply is read by poll_receive in the state that follows.
// EPE_REPLY_MS belongs to this single exchange and is separate from the overall timer that limits
// the user's answer.
int poll_request(QD_t *h, uint64_t *next, const char *descr) {
    Q_hash_dict_t *q = Q_hash_dict_create(4, 75, 0);
    Q_hash_dict_insert(q, "timeout", "1");
    return epe::sent(QD_epe_send_get(h, next, "page/event", q, EPE_REPLY_MS, descr));
}

// Reads the events and hands those of page to decide, in order, until one
// decides.  Polls again (the state before this one) while nothing did.
template <typename F>
int poll_receive(QD_t *h, uint64_t *next, uint64_t poll_state, const std::string &page, const char *descr,
                 F decide) {
    // A result other than EPE_SENT ends here. While the outcome is still Q_SM_WAIT the overall
    // timer has to keep running, since the user's time goes on; any other outcome ends the prompt,
    // so the timer is stopped with it.
    QD_epe_ev_response_t r = QD_epe_receive_page_events(h, next, true, descr);
    if (r.result != EPE_SENT) {
        int out = epe::sent(r.result);
        if (out != Q_SM_WAIT) {
            Q_event_timer_stop(QD_epe_data(h)->overall_timer);
        }
        QD_epe_ev_response_clean(&r);
        return out;
    }
    // A "response" value means that the terminal answered with a status instead of page events.
    // Without one, the values are taken as events.
    const char *code = QD_epe_ev_value(&r, "response", 0);
    int out = Q_SM_NEXT;
    Decision dec = POLL_AGAIN;
    // Code "2" is no failure: it leads to another poll. Code "1" and any unknown code end the
    // prompt with an error, because neither brings an event to decide on.
    if (code != nullptr && std::strcmp(code, "2") == 0) {
        dec = POLL_AGAIN;
    } else if (code != nullptr && std::strcmp(code, "1") == 0) {
        QD_epe_log_error(
            h, QD_RESULT_DEVICE_ERROR,
            "Failure while polling for page events: device already busy with another event request");
        dec = DECIDED_ERROR;
    } else if (code != nullptr) {
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR,
                         "Failure while polling for page events: unrecognized response code '%s'", code);
        dec = DECIDED_ERROR;
    } else {
        // The page name is compared without regard to case, and events of other pages are skipped.
        // The first event that decides wins and later ones in the same reply are dropped: with
        // "Clear" followed by "42" on the numeric page, the first is passed over and "42" is
        // taken.
        for (const auto &[name, value] : r.values) {
            if (strcasecmp(name.c_str(), page.c_str()) == 0) {
                dec = decide(value);
                if (dec != POLL_AGAIN) {
                    break;
                }
            }
        }
    }
    // The response is released only here, after code and the values have been read for the last
    // time.
    QD_epe_ev_response_clean(&r);
    // Going back to the poll state replaces the next state the machine would otherwise take. The
    // overall timer is left running on this path, so repeated polls cannot extend the user's time.
    if (dec == POLL_AGAIN) {
        *next = poll_state;
        return out;
    }
    // A decision ends the wait, so the timer must not outlive it. For DECIDED_ERROR the error has
    // already been logged, either above or by decide itself.
    Q_event_timer_stop(QD_epe_data(h)->overall_timer);
    return dec == DECIDED_DONE ? Q_SM_DONE : Q_SM_ERROR;
}

// A page shown: the reply is read and dropped; on success the user has ms
// to answer.
int shown(QD_t *h, uint64_t *next, uint64_t ms, const char *descr) {
    // The overall timer starts only when the page was really shown. Starting it earlier would take
    // the time of the variable and page requests from the user's time to answer.
    int r = QD_epe_receive_discard(h, next, true, descr);
    if (r == EPE_SENT) {
        QD_epe_overall_start(h, ms);
    }
    return epe::sent(r);
}

// nice(text), "" for none.
std::string nice(const char *text) {
    // QD_epe_strdup_nice returns a C string that the caller must free. It is copied into a
    // std::string first, so callers can use the result in an expression without having to free
    // anything.
    char *n = QD_epe_strdup_nice(text);
    std::string out = n != nullptr ? n : "";
    Q_free(n);
    return out;
}

void insert_language(Q_hash_dict_t *vars, QD_t *h) {
    Q_hash_dict_insert(vars, "LanguageCode", QD_lang_to_string_lower(QD_dev_get_current_language(h)));
}

// Shared by the three prompt machines. Only the result of the exchange matters here, and it has to
// be in before the page is shown, as the page takes its texts from these variables.
int vars_receive(void *d, uint64_t *next) {
    return epe::sent(QD_epe_receive_discard(epe::dev(d), next, true, "set vars response"));
}

// ---- confirm ----

std::string two_button(QD_t *h) {
    return epe::page(QD_epe_data(h), "TwoButton");
}

int confirm_vars(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    // A missing and an empty text are both refused before anything is sent, so the terminal never
    // shows a confirmation without a question.
    const char *text = Q_hash_multi_u64_get_str_direct(epe::st(h), EPE_TEXT);
    if (text == nullptr || *text == '\0') {
        QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "Can't show confirm screen, no prompt set");
        return Q_SM_ERROR;
    }
    Q_hash_dict_t *vars = Q_hash_dict_create(8, 75, 0);
    Q_hash_dict_insert(vars, "Message", nice(text).c_str());
    insert_language(vars, h);
    Q_hash_dict_insert(vars, "NoBtnOn", "1");
    Q_hash_dict_insert(vars, "YesBtnOn", "1");
    QD_epe_set_type_and_amount_strings(vars, h);
    return epe::sent(QD_epe_send_post(h, next, "variable/set", vars, nullptr, EPE_REPLY_MS, "set vars"));
}

int confirm_show(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    return epe::sent(epe::show_page(h, next, two_button(h), "show confirm screen"));
}

int confirm_shown(void *d, uint64_t *next) {
    return shown(epe::dev(d), next, CONFIRM_MS, "show confirm screen response");
}

int confirm_poll(void *d, uint64_t *next) {
    return poll_request(epe::dev(d), next, "request confirm screen event");
}

int confirm_event(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    // Both answers end the prompt as done: a refusal is a valid result, "confirmed" set to "no",
    // and not an error. This differs from the menu, where Cancel and Clear end with
    // QD_RESULT_CANCEL. Other event texts are passed over and the poll goes on.
    return poll_receive(
        h, next, epe_prompt::POLL, two_button(h), "confirm screen event response", [&](const std::string &v) {
            const char *t = v.c_str();
            if (strcasecmp(t, "Yes") == 0 || strcasecmp(t, "Enter") == 0) {
                Q_hash_dict_insert(qd::result_dict(h), "confirmed", "yes");
                return DECIDED_DONE;
            }
            if (strcasecmp(t, "No") == 0 || strcasecmp(t, "Cancel") == 0 || strcasecmp(t, "Clear") == 0) {
                Q_hash_dict_insert(qd::result_dict(h), "confirmed", "no");
                return DECIDED_DONE;
            }
            return POLL_AGAIN;
        });
}

// ---- numeric input ----

struct InputKind {
    const char *prompt;
    const char *templ;
};

// Indexed by EPE_INPUT_KIND minus one, so the order of the rows is fixed by the kinds and not by
// the prompt numbers. Kind 1 uses prompt "3" and kind 5 uses prompt "2" with the template "9990%".
// New kinds go at the end; moving a row would change what existing callers get.
const InputKind input_kinds[] = {
    {"3", "(000) 000-0000"}, {"5", "99999999999999990"}, {"4", "00000"},          {"1", "$9999999999.90"},
    {"2", "9990%"},          {"6", "$9999999999.90"},    {"7", "$9999999999.90"},
};

std::string variable_number(QD_t *h) {
    return epe::page(QD_epe_data(h), "VariableNumber");
}

int input_vars(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    uint64_t kind = 0;
    // Kinds count from 1, so 0 is treated like a missing kind. Together with the upper check
    // against the size of the table this keeps kind - 1 within input_kinds: with seven rows, 7 is
    // the last one accepted.
    if (!Q_hash_multi_u64_get_uint(epe::st(h), EPE_INPUT_KIND, &kind) || kind == 0) {
        QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "Input type missing.");
        return Q_SM_ERROR;
    }
    if (kind > sizeof input_kinds / sizeof input_kinds[0]) {
        QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "Unsupported input type.");
        return Q_SM_ERROR;
    }
    Q_hash_dict_t *vars = Q_hash_dict_create(8, 75, 0);
    Q_hash_dict_insert(vars, "PromptNum", input_kinds[kind - 1].prompt);
    Q_hash_dict_insert(vars, "NumberTemplate", input_kinds[kind - 1].templ);
    insert_language(vars, h);
    return epe::sent(QD_epe_send_post(h, next, "variable/set", vars, nullptr, EPE_REPLY_MS, "set vars"));
}

int input_show(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    return epe::sent(epe::show_page(h, next, variable_number(h), "show numeric input prompt"));
}

int input_shown(void *d, uint64_t *next) {
    return shown(epe::dev(d), next, INPUT_MS, "show numeric input response");
}

int input_poll(void *d, uint64_t *next) {
    return poll_request(epe::dev(d), next, "numeric input event request");
}

int input_event(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    // Hands the typed text on as it came, under "input" in the result; this step checks no number
    // format. A caller that needs a certain form has to check it, as amount_typed does for money.
    return poll_receive(h, next, epe_prompt::POLL, variable_number(h), "cardclass list event response",
                        [&](const std::string &v) {
                            // The keys' words as the page writes them; any
                            // other text is what was typed.
                            const char *t = v.c_str();
                            // Clear and Enter alone carry no number, so the prompt stays open. The
                            // comparison is exact, unlike the one for the confirm and menu pages,
                            // because text that matches none of these words counts as input.
                            if (v.empty() || v == "pageclosed" || v == "Enter" || v == "Clear") {
                                return POLL_AGAIN;
                            }
                            Q_hash_dict_insert(qd::result_dict(h), "input", t);
                            if (v == "Cancel") {
                                QD_epe_log_error(h, QD_RESULT_CANCEL, "Cancelled");
                                return DECIDED_ERROR;
                            }
                            return DECIDED_DONE;
                        });
}

// ---- menu ----

const Q_list_str_t *menu_items(QD_t *h) {
    return static_cast<const Q_list_str_t *>(Q_hash_multi_u64_get_ptr_direct(epe::st(h), EPE_LIST_ITEMS));
}

// Sends title, language and entries of the menu. All entries are checked before the dictionary is
// created, so a refused list sends nothing to the terminal.
int menu_vars(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    const Q_list_str_t *items = menu_items(h);
    size_t n = items != nullptr ? Q_list_str_count(items) : 0;
    if (n == 0) {
        QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "No menu entries specified");
        return Q_SM_ERROR;
    }
    std::string list;
    for (size_t i = 0; i < n; ++i) {
        const char *item = Q_list_str_get(items, i);
        // Entries are joined with commas, so a comma inside one would split it in two and shift
        // the index of every later entry. The check looks at the item as given, before nice()
        // changes it.
        if (const char *bad = std::strpbrk(item, ",\"")) {
            QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "Invalid character ('%c') in item %zu", *bad, i);
            return Q_SM_ERROR;
        }
        // Each entry is followed by a comma, the last one too: the items "Yes" and "Maybe" give
        // "Yes,Maybe,", provided nice() leaves them as they are.
        list += nice(item) + ",";
    }
    Q_hash_dict_t *vars = Q_hash_dict_create(8, 75, 0);
    Q_hash_dict_insert(vars, "Message",
                       nice(Q_hash_multi_u64_get_str_direct(epe::st(h), EPE_LIST_TITLE)).c_str());
    insert_language(vars, h);
    Q_hash_dict_insert(vars, "MenuList", list.c_str());
    return epe::sent(QD_epe_send_post(h, next, "variable/set", vars, nullptr, EPE_REPLY_MS, "set vars"));
}

std::string menu_page(QD_t *h) {
    return epe::page(QD_epe_data(h), "Menu");
}

int menu_show(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    return epe::sent(epe::show_page(h, next, menu_page(h), "show menu selection screen"));
}

// Unlike the other prompts, the menu cannot use shown(), which drops the body: here the body
// itself tells whether the page came up. So the reply is read raw, and the overall timer starts
// only after the body has been checked.
int menu_shown(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    QD_epe_raw_response_t r = QD_epe_receive_raw(h, next, true, "show menu selection screen response");
    if (r.result != EPE_SENT) {
        QD_epe_raw_response_clean(&r);
        return epe::sent(r.result);
    }
    int out = Q_SM_ERROR;
    // The page answers one digit: 0 shown, 1 not.
    std::string body = r.text;
    // Trailing line ends are removed before the length check, so "0\r\n" counts as the single
    // digit "0".
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) {
        body.pop_back();
    }
    if (r.content_type != EPE_CT_TEXT) {
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "Failure receiving show menu selection response");
    } else if (body.size() != 1) {
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "Invalid error length received (expected 1, received %zu",
                         body.size());
    } else if (!std::isdigit(static_cast<unsigned char>(body[0]))) {
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "Failed to read error response code");
    } else if (body[0] == '1') {
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "Cannot display menu selection screen");
    } else {
        QD_epe_overall_start(h, MENU_MS);
        out = Q_SM_NEXT;
    }
    QD_epe_raw_response_clean(&r);
    return out;
}

int menu_poll(void *d, uint64_t *next) {
    return poll_request(epe::dev(d), next, "request menu selection event");
}

// Stores the choice as EPE_MENU_INDEX in the flow's state and writes nothing to the result. The
// flows that embed the menu turn the index into their own result: list_done, cardclass_result and
// amount_chosen.
int menu_event(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    const Q_list_str_t *items = menu_items(h);
    size_t n = items != nullptr ? Q_list_str_count(items) : 0;
    return poll_receive(
        h, next, epe_prompt::POLL, menu_page(h), "receive menu selection event", [&](const std::string &v) {
            const char *t = v.c_str();
            if (strcasecmp(t, "Cancel") == 0 || strcasecmp(t, "Clear") == 0) {
                QD_epe_log_error(h, QD_RESULT_CANCEL, "Cancelled");
                return DECIDED_ERROR;
            }
            // Only text made up entirely of digits is a choice. Empty text and any other words are
            // ignored and the poll goes on.
            if (*t == '\0' || std::strspn(t, "0123456789") != v.size()) {
                return POLL_AGAIN;
            }
            unsigned long long i = std::strtoull(t, nullptr, 10);
            // The page counts entries from 1, so 0 is out of range and n is the last valid choice.
            // A number too large for strtoull comes back as its maximum and fails the check
            // against n; texts longer than 19 digits are refused in any case.
            if (i == 0 || i > n || v.size() > 19) {
                QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR,
                                 "Failure during menu selection: selected index '%s' is out of range", t);
                return DECIDED_ERROR;
            }
            // Stored counting from 0, to match the lists: the answer "3" is kept as index 2.
            Q_hash_multi_u64_insert_uint(epe::st(h), EPE_MENU_INDEX, i - 1);
            QD_dev_log(h, QD_LOG_INFO, "selected entry %d: %s", static_cast<int>(i - 1),
                       Q_list_str_get(items, i - 1));
            return DECIDED_DONE;
        });
}

// ---- card class ----

struct CardClassEntry {
    uint32_t bit;
    int text;
};

// The order of the rows is the order of the menu entries. The bit is also what the caller gets
// back as "cardclass", so it must stay the same when rows are moved.
const CardClassEntry card_classes[] = {{1, 29}, {2, 30}, {4, 35}, {8, 33}, {16, 31}};

// Builds two lists in step: the names for the menu and the bits they stand for, so that an index
// into one is valid for the other. With classes 5, bits 1 and 4 are set; the menu gets the texts
// 29 and 35 and the bits list is {1, 4}. Choosing the second entry gives index 1 and the result
// "4".
int cardclass_setup(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    uint64_t classes = 0;
    if (!Q_hash_multi_u64_get_uint(epe::st(h), EPE_CARD_CLASSES, &classes) || classes == 0) {
        QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "No card classes specified");
        return Q_SM_ERROR;
    }
    int lang = QD_dev_get_current_language(h);
    Q_list_str_t *names = Q_list_str_create(0);
    Q_list_u64_t *bits = Q_list_u64_create();
    for (const CardClassEntry &e : card_classes) {
        const char *text = QD_msg_to_string(lang, e.text);
        // A class without a text in the current language gets no entry, and its bit is left out as
        // well, which keeps both lists aligned. Bits that are not in the table are ignored.
        if ((classes & e.bit) != 0 && text != nullptr && *text != '\0') {
            QD_dev_log(h, QD_LOG_DEBUG, "Adding cardclass menu entry '%s'", text);
            Q_list_str_add(names, text);
            Q_list_u64_add(bits, e.bit);
        }
    }
    size_t n = Q_list_str_count(names);
    Q_hash_multi_u64_insert_str(epe::st(h), EPE_LIST_TITLE, QD_msg_to_string(lang, 45));
    Q_hash_multi_u64_insert_ptr(epe::st(h), EPE_LIST_ITEMS, names, epe::list_str_free);
    // The bits travel in the EPE_AMOUNT_LIST slot, which cardclass_result reads. Both lists are
    // stored with a function to free them, so the state owns them from here on.
    Q_hash_multi_u64_insert_ptr(epe::st(h), EPE_AMOUNT_LIST, bits, epe::list_u64_free);
    // Only classes the menu has no entry for: the menu refuses its empty
    // list before it asks the terminal anything.
    if (n == 1) {
        // With a single entry there is nothing to choose, so the index is set as the menu would
        // have set it and the menu is skipped. The lists must already be stored by now, since
        // cardclass_result reads the bits on this path too.
        Q_hash_multi_u64_insert_uint(epe::st(h), EPE_MENU_INDEX, 0);
        QD_dev_log(h, QD_LOG_INFO, "selected entry 0: %s", Q_list_str_get(names, 0));
        *next = epe_card_class::RESULT;
    }
    return Q_SM_NEXT;
}

int cardclass_result(void *d, uint64_t *) {
    QD_t *h = epe::dev(d);
    uint64_t i = 0;
    const auto *bits =
        static_cast<const Q_list_u64_t *>(Q_hash_multi_u64_get_ptr_direct(epe::st(h), EPE_AMOUNT_LIST));
    if (!Q_hash_multi_u64_get_uint(epe::st(h), EPE_MENU_INDEX, &i)) {
        QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "menu selection missing");
        return Q_SM_ERROR;
    }
    if (bits == nullptr) {
        QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "cardclass list missing");
        return Q_SM_ERROR;
    }
    // The index was checked against the names, not against this list, so it is checked again
    // before it is used here.
    if (i >= Q_list_u64_count(bits)) {
        QD_epe_log_error(h, QD_RESULT_GENERICFAIL,
                         "mismatch: selected index doesn't have entry in cardclass list");
        return Q_SM_ERROR;
    }
    uint64_t bit = 0;
    Q_list_u64_get(bits, i, &bit);
    Q_hash_dict_insert(qd::result_dict(h), "cardclass", std::to_string(bit).c_str());
    return Q_SM_DONE;
}

// ---- list selection ----

int list_done(void *d, int status, uint64_t *) {
    QD_t *h = epe::dev(d);
    if (status != Q_SM_DONE) {
        return Q_SM_ERROR;
    }
    uint64_t i = 0;
    if (!Q_hash_multi_u64_get_uint(epe::st(h), EPE_MENU_INDEX, &i)) {
        QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "menu selection missing");
        return Q_SM_ERROR;
    }
    Q_hash_dict_insert(qd::result_dict(h), "idx", std::to_string(i).c_str());
    return Q_SM_DONE;
}

// ---- amount selection ----

enum : uint64_t { SELECT_PERCENT = 1, SELECT_AMOUNT = 2 };
// These are values of EPE_INPUT_KIND, so they select rows of input_kinds counting from 1: 4 and 6
// get a money template, 5 the percent template. They must change together with that table.
enum : uint64_t { FREE_AMOUNT = 4, FREE_PERCENT = 5, FREE_CASHBACK = 6 };

const Q_list_u64_t *amount_values(QD_t *h) {
    return static_cast<const Q_list_u64_t *>(Q_hash_multi_u64_get_ptr_direct(epe::st(h), EPE_AMOUNT_LIST));
}

// A type of 0 counts as missing. Whether another value is one of the known types is checked by
// amount_setup, which runs before the other user, amount_chosen.
bool select_type(QD_t *h, uint64_t *type) {
    if (!Q_hash_multi_u64_get_uint(epe::st(h), EPE_SELECT_TYPE, type) || *type == 0) {
        QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "No amount selection type specified");
        return false;
    }
    return true;
}

// Turns the values into menu entries, followed by the free entries when EPE_ALLOW_OTHER is set.
// Percentages {10, 15, 20} give "10%", "15%" and "20%" at indexes 0 to 2 and two free entries at 3
// and 4; amounts get only one free entry. amount_chosen relies on exactly this layout.
int amount_setup(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    uint64_t type = 0;
    if (!select_type(h, &type)) {
        return Q_SM_ERROR;
    }
    bool other = QD_epe_flag(h, EPE_ALLOW_OTHER);
    const Q_list_u64_t *values = amount_values(h);
    size_t n = values != nullptr ? Q_list_u64_count(values) : 0;
    if (type != SELECT_PERCENT && type != SELECT_AMOUNT) {
        QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "unrecognized amount selection type");
        return Q_SM_ERROR;
    }
    if (n == 0) {
        if (!other) {
            QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "Amount selection values missing");
            return Q_SM_ERROR;
        }
        // Nothing to choose from: straight to the free entry.
        Q_hash_multi_u64_insert_uint(epe::st(h), EPE_INPUT_KIND,
                                     type == SELECT_PERCENT ? FREE_PERCENT : FREE_CASHBACK);
        *next = epe_select_amount::INPUT;
        // Jumping to INPUT passes over both MENU and CHOSEN. That is why the input kind is set
        // here, a job that otherwise falls to amount_chosen.
        return Q_SM_NEXT;
    }
    int lang = QD_dev_get_current_language(h);
    Q_list_str_t *items = Q_list_str_create(0);
    for (size_t i = 0; i < n; ++i) {
        uint64_t v = 0;
        Q_list_u64_get(values, i, &v);
        if (type == SELECT_PERCENT) {
            Q_list_str_add_fmt(items, "%llu%%", static_cast<unsigned long long>(v));
        } else {
            Q_list_str_add_fmt(items, " $%llu ", static_cast<unsigned long long>(v));
        }
    }
    const char *other_text = QD_msg_to_string(lang, 24);
    if (other && type == SELECT_AMOUNT) {
        Q_list_str_add(items, other_text);
    } else if (other) {
        // Two free entries in this order: the first leads to a typed percentage, the second to a
        // typed amount. Swapping them would also require swapping the kinds in amount_chosen.
        Q_list_str_add_fmt(items, "%s (%s)", other_text, QD_msg_to_string(lang, 68));
        Q_list_str_add_fmt(items, "%s (%s)", other_text, QD_msg_to_string(lang, 69));
    }
    Q_hash_multi_u64_insert_str(epe::st(h), EPE_LIST_TITLE,
                                QD_msg_to_string(lang, type == SELECT_PERCENT ? 18 : 20));
    Q_hash_multi_u64_insert_ptr(epe::st(h), EPE_LIST_ITEMS, items, epe::list_str_free);
    return Q_SM_NEXT;
}

// Maps the menu index back to a value or a free entry. A listed value finishes the flow here; a
// free entry sets the input kind and goes on to the numeric input.
int amount_chosen(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    uint64_t i = 0, type = 0;
    const Q_list_u64_t *values = amount_values(h);
    if (!Q_hash_multi_u64_get_uint(epe::st(h), EPE_MENU_INDEX, &i)) {
        QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "menu selection missing");
        return Q_SM_ERROR;
    }
    if (values == nullptr) {
        QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "amount values missing");
        return Q_SM_ERROR;
    }
    if (!select_type(h, &type)) {
        return Q_SM_ERROR;
    }
    size_t n = Q_list_u64_count(values);
    // The entries past the values are the free entries.
    size_t last = type == SELECT_PERCENT ? n + 1 : n;
    if (i > last) {
        QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "mismatch: selected index out of range");
        return Q_SM_ERROR;
    }
    if (i >= n) {
        // For percentages, index n is the typed percentage and n + 1 the typed amount. For
        // amounts, the one free entry is the FREE_CASHBACK input.
        uint64_t kind = type != SELECT_PERCENT ? FREE_CASHBACK : i == n ? FREE_PERCENT : FREE_AMOUNT;
        Q_hash_multi_u64_insert_uint(epe::st(h), EPE_INPUT_KIND, kind);
        *next = epe_select_amount::INPUT;
        return Q_SM_NEXT;
    }
    uint64_t v = 0;
    Q_list_u64_get(values, i, &v);
    if (type == SELECT_PERCENT) {
        Q_hash_dict_insert(qd::result_dict(h), "percent", std::to_string(v).c_str());
    } else {
        // Whole currency units to cents.
        Q_hash_dict_insert(qd::result_dict(h), "amount", (std::to_string(v) + "00").c_str());
    }
    return Q_SM_DONE;
}

// Money as typed ("12.50", "$1,012.5", "12") in cents; false when it is
// not an amount.
bool typed_cents(const char *text, std::string &cents) {
    std::string whole, frac;
    bool point = false;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '$' || *p == ',' || *p == ' ') {
            continue;
        }
        // Only the first point separates the cents. A second one falls through to the digit check
        // and makes the text invalid.
        if (*p == '.' && !point) {
            point = true;
        } else if (std::isdigit(static_cast<unsigned char>(*p)) == 0) {
            return false;
        } else {
            (point ? frac : whole) += *p;
        }
    }
    // At least one digit is needed, so "" and "$." are refused, while ".5" is valid and gives
    // "50". More than two decimals, as in "1.234", are refused rather than rounded.
    if ((whole.empty() && frac.empty()) || frac.size() > 2) {
        return false;
    }
    frac.resize(2, '0');
    cents = whole + frac;
    // Removes leading zeros but keeps the last digit: "0.05" becomes "005" and then "5". For "0"
    // the text is "000" and no other digit is found, so the limit of size - 1 leaves a single "0".
    cents.erase(0, std::min(cents.find_first_not_of('0'), cents.size() - 1));
    return true;
}

// Replaces the raw "input" left by the numeric prompt with "percent" or "amount", so the caller
// sees the same keys as for a chosen menu entry.
int amount_typed(void *d, uint64_t *) {
    QD_t *h = epe::dev(d);
    uint64_t kind = 0;
    if (!Q_hash_multi_u64_get_uint(epe::st(h), EPE_INPUT_KIND, &kind)) {
        QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "freeform input type missing (other amount selection)");
        return Q_SM_ERROR;
    }
    Q_hash_dict_t *res = qd::result_dict(h);
    // The text is copied before the entry is removed, because the removal may free the string that
    // the dictionary holds.
    std::string input = Q_hash_dict_get_def(res, "input", "");
    Q_hash_dict_remove(res, "input");
    if (input.empty()) {
        return Q_SM_DONE;
    }
    // A percentage is passed on as typed. The other kinds are money, including the amount typed
    // from a percent menu, which therefore ends up under "amount" and not "percent".
    if (kind == FREE_PERCENT) {
        Q_hash_dict_insert(res, "percent", input.c_str());
        return Q_SM_DONE;
    }
    // An amount is given in cents like every other amount.
    std::string cents;
    if (!typed_cents(input.c_str(), cents)) {
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "invalid amount entered: %s", input.c_str());
        return Q_SM_ERROR;
    }
    Q_hash_dict_insert(res, "amount", cents.c_str());
    return Q_SM_DONE;
}

} // namespace

namespace epe {

// Needs EPE_LIST_ITEMS in the state before it starts, and leaves the choice in EPE_MENU_INDEX. It
// is used on its own and as a step of the three selection flows below.
Q_state_machine_t *flow_menu() {
    return machine(EPE_FLOW_MENU, "menu selection", epe_prompt::name,
                   {{epe_prompt::VARS, "set vars", menu_vars},
                    {epe_prompt::VARS_RECEIVE, "set vars response", vars_receive},
                    {epe_prompt::SHOW, "show selection menu", menu_show},
                    {epe_prompt::SHOWN, "show selection menu response", menu_shown},
                    {epe_prompt::POLL, "request menu selection event (poll)", menu_poll},
                    {epe_prompt::EVENT, "receive menu selection event", menu_event}});
}

Q_state_machine_t *flow_confirm() {
    return machine(EPE_FLOW_CONFIRM, "request user confirmation", epe_prompt::name,
                   {{epe_prompt::VARS, "set vars", confirm_vars},
                    {epe_prompt::VARS_RECEIVE, "set vars response", vars_receive},
                    {epe_prompt::SHOW, "show confirm screen", confirm_show},
                    {epe_prompt::SHOWN, "show confirm screen response", confirm_shown},
                    {epe_prompt::POLL, "request confirm screen event (poll)", confirm_poll},
                    {epe_prompt::EVENT, "receive confirm screen event", confirm_event}});
}

Q_state_machine_t *flow_input() {
    return machine(EPE_FLOW_INPUT, "input", epe_prompt::name,
                   {{epe_prompt::VARS, "set vars", input_vars},
                    {epe_prompt::VARS_RECEIVE, "set vars response", vars_receive},
                    {epe_prompt::SHOW, "show numeric input", input_show},
                    {epe_prompt::SHOWN, "show numeric input response", input_shown},
                    {epe_prompt::POLL, "request numeric input event (poll)", input_poll},
                    {epe_prompt::EVENT, "receive numeric input event", input_event}});
}

// SETUP fills the state that the menu reads, and RESULT reads the index the menu leaves there.
// With a single class SETUP goes directly to RESULT.
Q_state_machine_t *flow_card_class() {
    Q_state_machine_t *m = machine(EPE_FLOW_CARD_CLASS, "card class selection", epe_card_class::name);
    add(m, epe_card_class::SETUP, "setup menu", cardclass_setup);
    add_sub(m, epe_card_class::MENU, "do menu selection", flow_menu());
    add(m, epe_card_class::RESULT, "process selection results", cardclass_result);
    return m;
}

// Not every run passes all five states: without values SETUP goes to INPUT, and a listed value
// ends the flow in CHOSEN. TYPED must follow INPUT, as it converts the text that the input leaves
// in the result.
Q_state_machine_t *flow_select_amount() {
    Q_state_machine_t *m = machine(EPE_FLOW_SELECT_AMOUNT, "amount selection", epe_select_amount::name);
    add(m, epe_select_amount::SETUP, "setup menu", amount_setup);
    add_sub(m, epe_select_amount::MENU, "do menu selection", flow_menu());
    add(m, epe_select_amount::CHOSEN, "process selection results", amount_chosen);
    add_sub(m, epe_select_amount::INPUT, "do freeform input", flow_input());
    add(m, epe_select_amount::TYPED, "process freeform input results", amount_typed);
    return m;
}

// Has no setup state, so whoever starts the flow must provide the title and the items. The menu is
// its only state, and list_done writes the result when the menu ends.
Q_state_machine_t *flow_select_list() {
    Q_state_machine_t *m = machine(EPE_FLOW_SELECT_LIST, "list selection", epe_select_list::name);
    add_sub(m, epe_select_list::MENU, "do menu selection", flow_menu(), nullptr, list_done);
    return m;
}

} // namespace epe
