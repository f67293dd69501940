// The receipt message table in five languages and its lookup maps.
//
// Texts other than English stay plain ASCII (receipt printers and the upper
// casing of plain receipts know ASCII only); the one exception is the Spanish
// "transaction type" heading of the e-commerce receipt.
#include "rcpt_base.h"

#include <corlane/hash.h>

#include <atomic>
#include <mutex>

namespace rcpt {

namespace {

// Holds the receipt texts and answers lookups by language and message id. The static rows are
// loaded into one hash map per language on first use, and the finished set is published through an
// atomic pointer that later lookups read without locking. A release only clears that pointer, and
// the next lookup or init publishes the same set again. The C functions at the end wrap these
// steps and turn exceptions into return values. The column order of the rows, the map index and
// the language codes must stay the same, since a language's number is used as the index
// everywhere.
struct Row {
    uint32_t id;
    const char *text[5]; // en fr es de it
};

// clang-format off
const Row lang_table_static[] = {
    {1, {"Unknown", "Inconnu", "Desconocido", "Unbekannt", "Sconosciuto"}},
    {2, {"Transaction Record", "Releve de transaction", "Registro de transaccion", "Transaktionsbeleg", "Ricevuta della transazione"}},
    {3, {"Online Receipt", "Recu en ligne", "Recibo en linea", "Online-Beleg", "Ricevuta online"}},
    {4, {"Type", "Type", "Tipo", "Art", "Tipo"}},
    {5, {"Transaction type", "Type de transaction", "Tipo de transacci\xC3\xB3n", "Transaktionsart", "Tipo di transazione"}},
    {6, {"Flash Default", "Flash par defaut", "Flash predeterminado", "Flash Standard", "Flash predefinito"}},
    {7, {"Checking", "Cheque", "Cuenta corriente", "Girokonto", "Conto corrente"}},
    {8, {"Chequing", "Cheque", "Cuenta corriente", "Girokonto", "Conto corrente"}},
    {9, {"Savings", "Epargne", "Ahorros", "Sparkonto", "Risparmio"}},
    {10, {"Issuer Standin", "Suppleance emetteur", "Suplencia del emisor", "Ersatzautorisierung", "Autorizzazione sostitutiva"}},
    {11, {"Issuer", "Emetteur", "Emisor", "Kartenherausgeber", "Emittente"}},
    {12, {"Card", "Carte", "Tarjeta", "Karte", "Carta"}},
    {13, {"Card Removed", "Carte retiree", "Tarjeta retirada", "Karte entfernt", "Carta rimossa"}},
    {14, {"Declined By Card", "Refusee par la carte", "Rechazada por la tarjeta", "Von Karte abgelehnt", "Rifiutata dalla carta"}},
    {15, {"Chip Card Swiped", "Carte a puce glissee", "Tarjeta con chip deslizada", "Chipkarte durchgezogen", "Carta con chip strisciata"}},
    {16, {"Chip Malfunction", "Defaillance de la puce", "Fallo del chip", "Chipfehler", "Malfunzionamento del chip"}},
    {17, {"Verified By Pin", " Verifiee par NIP", "Verificado por PIN", "PIN verifiziert", "Verificato con PIN"}},
    {18, {"Pin Bypassed", "NIP contourne", "PIN omitido", "PIN umgangen", "PIN ignorato"}},
    {19, {"Transaction Partially Approved", "Transaction partiellement approuvee", "Transaccion aprobada parcialmente", "Transaktion teilweise genehmigt", "Transazione approvata parzialmente"}},
    {20, {"Approved", "Approuvee", "Aprobada", "Genehmigt", "Approvata"}},
    {21, {"Approved - Thank You", "Approuve - Merci", "Aprobada - Gracias", "Danke", "Grazie"}},
    {22, {"Transaction Canceled", "Transaction annulee", "Transaccion cancelada", "Transaktion abgebrochen", "Transazione annullata"}},
    {23, {"Declined - Call Issuer", "Refusee - Appelez l'emetteur", "Rechazada - Llame al emisor", "Abgelehnt - Kartenherausgeber anrufen", "Rifiutata - Chiamare l'emittente"}},
    {24, {"Transaction Not Approved", "Transaction non approuvee", "Transaccion no aprobada", "Transaktion nicht genehmigt", "Transazione non approvata"}},
    {25, {"Transaction Not Completed", "Transaction non completee", "Transaccion no completada", "Transaktion nicht abgeschlossen", "Transazione non completata"}},
    {26, {"Declined", "Refusee", "Rechazada", "Abgelehnt", "Rifiutata"}},
    {27, {"Signature", "Signature", "Firma", "Unterschrift", "Firma"}},
    {28, {"Cardholder Will Pay Card Issuer Above Amount Pursuant To Cardholder Agreement",
          "Le titulaire paiera a l'emetteur le montant ci-dessus conformement a la convention du titulaire",
          "El titular pagara al emisor de la tarjeta el importe anterior conforme al contrato del titular",
          "Der Karteninhaber zahlt dem Kartenherausgeber den obigen Betrag gemaess Karteninhabervertrag",
          "Il titolare paghera all'emittente l'importo sopra indicato secondo il contratto del titolare"}},
    {29, {"Payment", "Paiement", "Pago", "Zahlung", "Pagamento"}},
    {30, {"Order", "Commande", "Pedido", "Bestellung", "Ordine"}},
    {31, {"Paid", "Paye", "Pagado", "Bezahlt", "Pagato"}},
    {32, {"Signature Captured Electronically", "Signature saisie electroniquement", "Firma capturada electronicamente", "Unterschrift elektronisch erfasst", "Firma acquisita elettronicamente"}},
    {33, {"Important - Retain This Copy For Your Records", "Important - Conservez cette copie pour vos dossiers", "Importante - Conserve esta copia para sus registros", "Wichtig - Beleg fuer Ihre Unterlagen aufbewahren", "Importante - Conservare questa copia per i propri archivi"}},
    {34, {"Duplicate", "Duplicata", "Duplicado", "Duplikat", "Duplicato"}},
    {35, {"Customer Copy", "Copie Du Client", "Copia del cliente", "Kundenkopie", "Copia per il cliente"}},
    {36, {"Merchant Copy", "Copie Du Detaillant", "Copia del Comerciante", "Handlerkopie", "Copia del commerciante"}},
    {37, {"Unknown Merchant Name", "Nom du commercant inconnu", "Nombre del comercio desconocido", "Unbekannter Haendlername", "Nome esercente sconosciuto"}},
    {38, {"Unknown Address", "Adresse inconnue", "Direccion desconocida", "Unbekannte Adresse", "Indirizzo sconosciuto"}},
    {39, {"Unknown Phone Number", "Numero de telephone inconnu", "Numero de telefono desconocido", "Unbekannte Telefonnummer", "Numero di telefono sconosciuto"}},
    {40, {"Unknown Phone", "Telephone inconnu", "Telefono desconocido", "Telefon unbekannt", "Telefono sconosciuto"}},
    {41, {"MID", "MID", "MID", "MID", "MID"}},
    {42, {"Lane", "Caisse", "Caja", "Kasse", "Cassa"}},
    {43, {"Account Type", "Type de compte", "Tipo de cuenta", "Kontoart", "Tipo di conto"}},
    {44, {"Account", "Compte", "Cuenta", "Konto", "Conto"}},
    {45, {"Time", "Heure", "Hora", "Zeit", "Ora"}},
    {46, {"Order Number", "Numero de commande", "Numero de pedido", "Bestellnummer", "Numero d'ordine"}},
    {47, {"Order #", "Commande #", "Pedido #", "Bestellung #", "Ordine #"}},
    {48, {"Invoice #", "Facture #", "Factura #", "Rechnung #", "Fattura #"}},
    {49, {"PO Number", "Numero de bon de commande", "Numero de orden de compra", "Bestellscheinnummer", "Numero ordine d'acquisto"}},
    {50, {"PO #", "PO #", "PO #", "PO #", "PO #"}},
    {51, {"TTID", "TTID", "TTID", "TTID", "TTID"}},
    {52, {"Response Code", "Code de reponse", "Codigo de respuesta", "Antwortcode", "Codice di risposta"}},
    {53, {"RespCode", "Code rep", "Cod resp", "Antw-Code", "Cod risp"}},
    {54, {"Auth", "Autor", "Autoriz", "Genehm-Nr", "Autoriz"}},
    {55, {"Approval code", "Code d'approbation", "Codigo de aprobacion", "Genehmigungscode", "Codice di approvazione"}},
    {56, {"Batch", "Lot", "Lote", "Stapel", "Lotto"}},
    {57, {"Stan", "Stan", "Stan", "Stan", "Stan"}},
    {58, {"Amount", "Montant", "Importe", "Betrag", "Importo"}},
    {59, {"Tip", "Pourboire", "Propina", "Trinkgeld", "Mancia"}},
    {60, {"Discount", "Remise", "Descuento", "Rabatt", "Sconto"}},
    {61, {"Cash Discount", "Remise comptant", "Descuento por efectivo", "Barzahlungsrabatt", "Sconto contanti"}},
    {62, {"Tax", "Taxe", "Impuesto", "Steuer", "Imposta"}},
    {63, {"Cash back", "Remise en argent", "Retiro de efectivo", "Barauszahlung", "Prelievo contanti"}},
    {64, {"Cashback", "Remise en argent", "Retiro de efectivo", "Barauszahlung", "Prelievo contanti"}},
    {67, {"Total", "Total", "Total", "Gesamt", "Totale"}},
    {66, {"Subtotal", "Sous-total", "Subtotal", "Zwischensumme", "Subtotale"}},
    {65, {"Amount Due", "Montant du", "Importe pendiente", "Restbetrag", "Importo dovuto"}},
    {68, {"Partially Approved", "Approuvee partiellement", "Aprobada parcialmente", "Teilweise genehmigt", "Approvata parzialmente"}},
    {69, {"Authorized Amount", "Montant autorise", "Importe autorizado", "Genehmigter Betrag", "Importo autorizzato"}},
    {70, {"Auth Amount", "Mnt autorise", "Imp autorizado", "Genehmigt", "Imp autorizzato"}},
    {71, {"Surcharge", "Supplement", "Recargo", "Zuschlag", "Sovrapprezzo"}},
    {72, {"Fee", "Frais", "Cargo", "Gebuehr", "Commissione"}},
    {73, {"Balance", "Solde", "Saldo", "Saldo", "Saldo"}},
    {74, {"Mode", "Mode", "Modo", "Modus", "Modalita"}},
    {75, {"Name", "Nom", "Nombre", "Name", "Nome"}},
    {76, {"AID", "AID", "AID", "AID", "AID"}},
    {76, {"AID", "AID", "AID", "AID", "AID"}},
    {77, {"TVR", "TVR", "TVR", "TVR", "TVR"}},
    {78, {"TSI", "TSI", "TSI", "TSI", "TSI"}},
    {79, {"IAD", "IAD", "IAD", "IAD", "IAD"}},
    {80, {"Offline Decline Data", "Donnees de refus hors ligne", "Datos de rechazo sin conexion", "Offline-Ablehnungsdaten", "Dati di rifiuto offline"}},
    {81, {"AC Type", "Type AC", "Tipo AC", "AC-Typ", "Tipo AC"}},
    {82, {"AC", "AC", "AC", "AC", "AC"}},
    {83, {"Purchase", "Achat", "Compra", "Kauf", "Acquisto"}},
    {84, {"Authorization", "Autorisation", "Autorizacion", "Autorisierung", "Autorizzazione"}},
    {85, {"Activate", "Activation", "Activacion", "Aktivierung", "Attivazione"}},
    {86, {"Refund", "Remboursement", "Reembolso", "Erstattung", "Rimborso"}},
    {87, {"Reload", "Recharge", "Recarga", "Aufladung", "Ricarica"}},
    {88, {"Voided", "Annulee", "Anulada", "Storniert", "Annullata"}},
    {89, {"Void", "Annulation", "Anulacion", "Storno", "Annullamento"}},
    {90, {"Administrative", "Administratif", "Administrativo", "Verwaltung", "Amministrativo"}},
    {92, {"Verification", "Verification", "Verificacion", "Pruefung", "Verifica"}},
    {91, {"Balance Inquiry", "Demande de solde", "Consulta de saldo", "Saldoabfrage", "Richiesta saldo"}},
    {93, {"Cash Out", "Retrait", "Retiro", "Auszahlung", "Prelievo"}},
    {94, {"Cash Price", "Prix comptant", "Precio en efectivo", "Barpreis", "Prezzo in contanti"}},
    {95, {"Non Cash Price", "Prix non comptant", "Precio sin efectivo", "Kartenpreis", "Prezzo non in contanti"}},
    {96, {"Outcome Unknown", "Resultat inconnu", "Resultado desconocido", "Ergebnis unbekannt", "Esito sconosciuto"}},
    {97, {"Check Ttid", "Verifier Ttid", "Verifique Ttid", "Ttid pruefen", "Verificare Ttid"}},
    {98, {"Check Payment Server Records", "Verifier le serveur de paiement", "Verifique el servidor de pagos", "Zahlungsserver pruefen", "Verificare il server di pagamento"}},
    {0, {nullptr, nullptr, nullptr, nullptr, nullptr}},
};
// clang-format on

struct MapDel {
    // unique_ptr calls this only for a non-null map, so a set abandoned halfway through building
    // destroys just the maps it had created.
    void operator()(Q_hash_u64str_t *m) const { Q_hash_u64str_destroy(m); }
};
using Map = std::unique_ptr<Q_hash_u64str_t, MapDel>;

// lang_table_en, _fr, _es, _de, _it.
struct Tables {
    // Indexed by the language number, in the same order as Row::text.
    Map lang[5];
};

// The maps hold copies of the texts.  They are built once under the mutex and published through an atomic
// pointer, so readers never lock.  Q_rcpt_deinit only unpublishes them: the
// maps themselves live until exit, so a reader that loaded the pointer just
// before the release stays safe, and a later init publishes them again.
struct State {
    // Guards all and every write to current; reads of current need no lock.
    std::mutex mu;
    std::atomic<const Tables *> current{nullptr};
    // Owns what current points to. It gets at most one entry, because a new set is built only
    // while it is empty.
    std::vector<std::unique_ptr<Tables>> all;
};

// A function-local static is constructed on first use, in a thread-safe way, so lookups also work
// from the initializers of other static objects.
State &state() {
    static State s;
    return s;
}

// Returns the published set, building or republishing it if needed, and never returns null. It
// throws when a map cannot be created or filled.
const Tables *ensure() {
    State &s = state();
    // The acquire load pairs with the release stores below, so a thread that sees the pointer also
    // sees fully filled maps.
    const Tables *t = s.current.load(std::memory_order_acquire);
    if (t != nullptr) {
        return t;
    }
    std::lock_guard<std::mutex> lock(s.mu);
    // Checked again under the lock, because another thread may have published the set while this
    // one was waiting. Without this, the waiting thread would go on to the steps below for no
    // reason.
    t = s.current.load(std::memory_order_acquire);
    if (t != nullptr) {
        return t;
    }
    if (!s.all.empty()) {
        // Rebuilt after a release: the texts are constants, so the earlier
        // maps are still exact and readers may still hold them.
        t = s.all.back().get();
        s.current.store(t, std::memory_order_release);
        return t;
    }
    // Built in a local owner, so an exception on the way frees the partial set, leaves the state
    // untouched and lets the next call start afresh.
    auto built = std::make_unique<Tables>();
    for (int l = 0; l < 5; ++l) {
        built->lang[l].reset(Q_hash_u64str_create(128, 75, 0));
        if (!built->lang[l]) {
            throw std::bad_alloc();
        }
        // The row with id 0 ends the table and is not inserted, so id 0 never has a text. Rows
        // need not be in id order: 67 comes before 66 and 65.
        for (const Row *r = lang_table_static; r->id != 0; ++r) {
            if (!Q_hash_u64str_insert(built->lang[l].get(), r->id, r->text[l])) {
                throw std::bad_alloc();
            }
        }
    }
    t = built.get();
    // Ownership moves into the state before the pointer is published. If push_back throws, nothing
    // has been published and built still frees the maps.
    s.all.push_back(std::move(built));
    s.current.store(t, std::memory_order_release);
    return t;
}

} // namespace

// Tells whether a set is published at this moment, without building one. It is false before first
// use and again after a release, until a lookup or init publishes the set.
bool tables_ready() {
    return state().current.load(std::memory_order_acquire) != nullptr;
}

void tables_build() {
    ensure();
}

// Takes the mutex so that it cannot interleave with a build or a republish. A lookup after this
// call is still valid and simply publishes the kept set again.
void tables_release() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.current.store(nullptr, std::memory_order_release);
}

// Works without a prior init, since ensure builds the maps when they are missing. The result is
// never null: an unknown id gives an empty string. The pointer can be kept, as the maps are not
// destroyed before exit. For example, language 1 and id 59 give "Pourboire".
const char *msg(Q_rcpt_lang_t lang, uint32_t id) {
    const Tables *t = ensure();
    int l = static_cast<int>(lang);
    // A language number outside 0 to 4 falls back to index 0, English, so a bad value from a C
    // caller cannot index past the array. Language 7, for instance, reads lang[0].
    const char *text = Q_hash_u64str_get_direct(t->lang[(l >= 0 && l < 5) ? l : 0].get(), id);
    return text ? text : "";
}

// Adds the colon only to a text that exists, so an unknown id stays empty instead of becoming a
// lone ":". Language 0 and id 59 give "Tip:".
std::string msg_colon(Q_rcpt_lang_t lang, uint32_t id) {
    std::string s = msg(lang, id);
    if (!s.empty()) {
        s.push_back(':');
    }
    return s;
}

} // namespace rcpt

extern "C" {

// Building the maps up front is optional, but it reports a failure here instead of in the first
// lookup. Calling it again while the maps are published returns 0 at once, and after a failure it
// can be tried again.
SLIPWELL_API int Q_rcpt_init(void) {
    try {
        rcpt::tables_build();
    } catch (...) {
        return -1;
    }
    return 0;
}

SLIPWELL_API void Q_rcpt_deinit(void) {
    // Taking the mutex can throw, and with no return value to report it the exception is
    // swallowed.
    try {
        rcpt::tables_release();
    } catch (...) {
    }
}

// Null and any code that equals none of the five give English, so the result is always a language
// that has a map.
SLIPWELL_API Q_rcpt_lang_t Q_rcpt_lang_from_str(const char *code) {
    if (code == nullptr) {
        return Q_RCPT_LANG_EN;
    }
    static const char *const codes[] = {"en", "fr", "es", "de", "it"};
    for (int i = 0; i < 5; ++i) {
        if (rcpt::caseeq(code, codes[i])) {
            // The position in codes is the language number, so "de" at index 3 selects the fourth
            // column of the table. Reordering codes alone would pair codes with the wrong texts.
            return static_cast<Q_rcpt_lang_t>(i);
        }
    }
    return Q_RCPT_LANG_EN;
}

SLIPWELL_API const char *Q_rcpt_msg_to_string(Q_rcpt_lang_t lang, uint32_t id) {
    try {
        const char *s = rcpt::msg(lang, id);
        // Here a missing text becomes null, unlike in msg, so C callers can tell an unknown id
        // from a real message. A failure to build the maps also gives null.
        return *s ? s : nullptr;
    } catch (...) {
        return nullptr;
    }
}

SLIPWELL_API char *Q_rcpt_msg_to_string_colon(Q_rcpt_lang_t lang, uint32_t id) {
    try {
        // The text with its colon exists only in a temporary string, so it has to be duplicated
        // before returning. An unknown id is passed to dup as an empty string and not turned into
        // null first.
        return rcpt::dup(rcpt::msg_colon(lang, id));
    } catch (...) {
        return nullptr;
    }
}

} // extern "C"
