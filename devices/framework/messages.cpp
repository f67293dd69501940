// The terminal message table: every prompt and status text a driver shows,
// in English, French, Spanish, German and Italian, and its lookup maps.
//
// Texts stay plain ASCII: terminal displays show no accented letters.
// Prompts are upper case; statuses (8 and 122 to 141) mixed case.
#include "qd_handle.h"

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace qd {
namespace {

// One message in all languages. An id must be above or below 0, because 0 marks the end of the
// table, and it should appear once: get_maps writes the rows in order, so a later row with the
// same id would replace the earlier one in all five maps.
struct Row {
    int id;
    // The position is the language number that msg takes: 0 English, 1 French, 2 Spanish, 3
    // German, 4 Italian. The order must therefore stay as it is. A sixth language needs this size,
    // the array in Maps, the loop in get_maps and the upper bound in msg changed together.
    const char *text[5]; // en fr es de it
};

// clang-format off
const Row table[] = {
    {1, {"UNKNOWN", "INCONNU", "DESCONOCIDO", "UNBEKANNT", "SCONOSCIUTO"}},
    {2, {"TRANSACTION CANCELED", "OPERATION ANNULEE", "TRANSACCION CANCELADA", "TRANSACTION ABGEBROCHEN", "TRANSAZIONE ANNULLATA"}},
    {3, {"CANCELED", "ANNULEE", "CANCELADA", "ABGEBROCHEN", "ANNULLATA"}},
    {4, {"CANCEL", "ANNULER", "CANCELAR", "ABBRECHEN", "ANNULLA"}},
    {5, {"CARD NOT SUPPORTED", "CARTE NON ACCEPTEE", "TARJETA NO ADMITIDA", "KARTE NICHT UNTERSTUETZT", "CARTA NON SUPPORTATA"}},
    {6, {"SWIPE OR USE OTHER CARD", "GLISSER OU AUTRE CARTE", "DESLICE O USE OTRA TARJETA", "DURCHZIEHEN ODER ANDERE KARTE", "STRISCIARE O USARE ALTRA CARTA"}},
    {7, {"USE CHIP READER", "UTILISER LECTEUR PUCE", "USE LECTOR DE CHIP", "CHIPLESER VERWENDEN", "USARE LETTORE CHIP"}},
    {8, {"Tap one card", "Presentez une carte", "Acerque una tarjeta", "Eine Karte auflegen", "Avvicinare una carta"}},
    {9, {"FALLBACK NOT SUPPORTED", "REPLI NON ACCEPTE", "RESPALDO NO ADMITIDO", "FALLBACK NICHT UNTERSTUETZT", "FALLBACK NON SUPPORTATO"}},
    {10, {"TRANSACTION NOT COMPLETED", "OPERATION NON TERMINEE", "TRANSACCION NO COMPLETADA", "TRANSAKTION NICHT ABGESCHLOSSEN", "TRANSAZIONE NON COMPLETATA"}},
    {11, {"TRANSACTION NOT APPROVED", "OPERATION NON APPROUVEE", "TRANSACCION NO APROBADA", "TRANSAKTION NICHT GENEHMIGT", "TRANSAZIONE NON APPROVATA"}},
    {12, {"APPROVED", "APPROUVEE", "APROBADA", "GENEHMIGT", "APPROVATA"}},
    {13, {"PARTIALLY APPROVED", "APPROUVEE PARTIELLEMENT", "APROBADA PARCIALMENTE", "TEILWEISE GENEHMIGT", "APPROVATA PARZIALMENTE"}},
    {14, {"THANK YOU", "MERCI", "GRACIAS", "DANKE", "GRAZIE"}},
    {15, {"YES", "OUI", "SI", "JA", "SI"}},
    {16, {"NO", "NON", "NO", "NEIN", "NO"}},
    {17, {"ADD A TIP", "AJOUTER POURBOIRE", "AGREGAR PROPINA", "TRINKGELD HINZUFUEGEN", "AGGIUNGERE MANCIA"}},
    {18, {"TIP PERCENT", "POURCENTAGE POURBOIRE", "PORCENTAJE DE PROPINA", "TRINKGELD PROZENT", "PERCENTUALE MANCIA"}},
    {19, {"TIP AMOUNT", "MONTANT POURBOIRE", "IMPORTE DE PROPINA", "TRINKGELDBETRAG", "IMPORTO MANCIA"}},
    {20, {"CASHBACK AMOUNT", "MONTANT REMISE ESPECES", "IMPORTE DE EFECTIVO", "BARGELDBETRAG", "IMPORTO CONTANTI"}},
    {21, {"CASHBACK MAX EXCEEDED", "MAX REMISE ESPECES DEPASSE", "MAXIMO DE EFECTIVO EXCEDIDO", "BARGELD MAXIMUM UEBERSCHRITTEN", "MASSIMO CONTANTI SUPERATO"}},
    {22, {"LAST RESULT", "DERNIER RESULTAT", "ULTIMO RESULTADO", "LETZTES ERGEBNIS", "ULTIMO RISULTATO"}},
    {23, {"REPRINT RECEIPT", "REIMPRIMER RECU", "REIMPRIMIR RECIBO", "BELEG NEU DRUCKEN", "RISTAMPA RICEVUTA"}},
    {24, {"OTHER", "AUTRE", "OTRO", "ANDERE", "ALTRO"}},
    {25, {"PURCHASE", "ACHAT", "COMPRA", "KAUF", "ACQUISTO"}},
    {26, {"PURCHASE - KEYED", "ACHAT - SAISI", "COMPRA - DIGITADA", "KAUF - MANUELL", "ACQUISTO - DIGITATO"}},
    {27, {"RETURN", "RETOUR", "DEVOLUCION", "RUECKGABE", "RESO"}},
    {28, {"REFUND", "REMBOURSEMENT", "REEMBOLSO", "ERSTATTUNG", "RIMBORSO"}},
    {29, {"CREDIT", "CREDIT", "CREDITO", "KREDIT", "CREDITO"}},
    {30, {"DEBIT", "DEBIT", "DEBITO", "DEBIT", "DEBITO"}},
    {31, {"GIFT", "CADEAU", "REGALO", "GESCHENK", "REGALO"}},
    {32, {"EBTFS", "EBTFS", "EBTFS", "EBTFS", "EBTFS"}},
    {33, {"EBT FOOD", "EBT ALIMENTS", "EBT ALIMENTOS", "EBT LEBENSMITTEL", "EBT ALIMENTI"}},
    {34, {"EBTCB", "EBTCB", "EBTCB", "EBTCB", "EBTCB"}},
    {35, {"EBT CASH", "EBT ESPECES", "EBT EFECTIVO", "EBT BARGELD", "EBT CONTANTI"}},
    {36, {"BALANCE INQUIRY", "DEMANDE DE SOLDE", "CONSULTA DE SALDO", "SALDOABFRAGE", "RICHIESTA SALDO"}},
    {37, {"VERIFICATION", "VERIFICATION", "VERIFICACION", "UEBERPRUEFUNG", "VERIFICA"}},
    {38, {"ACTIVATION", "ACTIVATION", "ACTIVACION", "AKTIVIERUNG", "ATTIVAZIONE"}},
    {39, {"RELOAD", "RECHARGE", "RECARGA", "AUFLADUNG", "RICARICA"}},
    {40, {"CASHOUT", "RETRAIT", "RETIRO", "AUSZAHLUNG", "PRELIEVO"}},
    {41, {"ADMINISTRATIVE", "ADMINISTRATIF", "ADMINISTRATIVO", "VERWALTUNG", "AMMINISTRATIVO"}},
    {42, {"NON FINANCIAL", "NON FINANCIER", "NO FINANCIERO", "NICHT FINANZIELL", "NON FINANZIARIO"}},
    {43, {"OPEN TAB", "OUVRIR ADDITION", "ABRIR CUENTA", "RECHNUNG OEFFNEN", "APRI CONTO"}},
    {44, {"PLEASE REMOVE CARD", "RETIRER LA CARTE SVP", "RETIRE LA TARGETA PF", "BITTE ENTFERNEN SIE DIE KARTE", "PER FAVORE RIMUOVERE LA CARTA"}},
    {45, {"SELECT PAYMENT TYPE", "CHOISIR MODE DE PAIEMENT", "SELECCIONE TIPO DE PAGO", "ZAHLUNGSART WAEHLEN", "SELEZIONARE TIPO PAGAMENTO"}},
    {46, {"PAYMENT TYPE", "MODE DE PAIEMENT", "TIPO DE PAGO", "ZAHLUNGSART", "TIPO PAGAMENTO"}},
    {47, {"BAD READ", "ERREUR DE LECTURE", "ERROR DE LECTURA", "LESEFEHLER", "ERRORE DI LETTURA"}},
    {48, {"CHIP READ FAILED", "ECHEC LECTURE PUCE", "FALLO LECTURA CHIP", "CHIP LESEN FEHLGESCHLAGEN", "LETTURA CHIP FALLITA"}},
    {49, {"TAP FAILED", "ECHEC SANS CONTACT", "FALLO SIN CONTACTO", "KONTAKTLOS FEHLGESCHLAGEN", "CONTACTLESS FALLITO"}},
    {50, {"PLEASE WAIT", "VEUILLEZ PATIENTER", "ESPERE POR FAVOR", "BITTE WARTEN", "ATTENDERE PREGO"}},
    {51, {"CHEQUING", "CHEQUE", "CORRIENTE", "GIROKONTO", "CONTO CORRENTE"}},
    {52, {"SAVINGS", "EPARGNE", "AHORROS", "SPARKONTO", "RISPARMIO"}},
    {53, {"SELECT ACCOUNT", "CHOISIR COMPTE", "SELECCIONE CUENTA", "KONTO WAEHLEN", "SELEZIONARE CONTO"}},
    {54, {"RETRY", "REESSAYER", "REINTENTAR", "WIEDERHOLEN", "RIPROVARE"}},
    {55, {"FOOD AMOUNT", "MONTANT ALIMENTS", "IMPORTE ALIMENTOS", "LEBENSMITTELBETRAG", "IMPORTO ALIMENTI"}},
    {56, {"PIN ERROR", "ERREUR NIP", "ERROR DE PIN", "PIN FEHLER", "ERRORE PIN"}},
    {57, {"ACCOUNT ERROR", "ERREUR DE COMPTE", "ERROR DE CUENTA", "KONTOFEHLER", "ERRORE CONTO"}},
    {58, {"ERROR", "ERREUR", "ERROR", "FEHLER", "ERRORE"}},
    {59, {"NOT ACCEPTED", "NON ACCEPTEE", "NO ACEPTADA", "NICHT AKZEPTIERT", "NON ACCETTATA"}},
    {60, {"PLEASE RETRY", "VEUILLEZ REESSAYER", "INTENTE DE NUEVO", "BITTE WIEDERHOLEN", "RIPROVARE PREGO"}},
    {61, {"DECLINED BY CARD", "REFUSEE PAR LA CARTE", "RECHAZADA POR TARJETA", "VON KARTE ABGELEHNT", "RIFIUTATA DALLA CARTA"}},
    {62, {"NOT LOADED", "NON CHARGE", "NO CARGADO", "NICHT GELADEN", "NON CARICATO"}},
    {63, {"DECLINED", "REFUSEE", "RECHAZADA", "ABGELEHNT", "RIFIUTATA"}},
    {64, {"LOADING...", "CHARGEMENT...", "CARGANDO...", "LADEN...", "CARICAMENTO..."}},
    {65, {"CONFIGURING", "CONFIGURATION", "CONFIGURANDO", "KONFIGURATION", "CONFIGURAZIONE"}},
    {66, {"REBOOTING", "REDEMARRAGE", "REINICIANDO", "NEUSTART", "RIAVVIO"}},
    {67, {"DATA SENT TO POS", "DONNEES ENVOYEES A LA CAISSE", "DATOS ENVIADOS AL TPV", "DATEN AN KASSE GESENDET", "DATI INVIATI ALLA CASSA"}},
    {68, {"PERCENT", "POURCENTAGE", "PORCENTAJE", "PROZENT", "PERCENTUALE"}},
    {69, {"AMOUNT", "MONTANT", "IMPORTE", "BETRAG", "IMPORTO"}},
    {70, {"AMOUNT OK?", "MONTANT OK?", "IMPORTE OK?", "BETRAG OK?", "IMPORTO OK?"}},
    {71, {"ENTER AMOUNT", "ENTRER MONTANT", "INGRESE IMPORTE", "BETRAG EINGEBEN", "INSERIRE IMPORTO"}},
    {72, {"SELECT LANGUAGE", "CHOISIR LANGUE", "SELECCIONE IDIOMA", "SPRACHE WAEHLEN", "SELEZIONARE LINGUA"}},
    {73, {"SELECT APPLICATION", "CHOISIR APPLICATION", "SELECCIONE APLICACION", "ANWENDUNG WAEHLEN", "SELEZIONARE APPLICAZIONE"}},
    {74, {"SELECT APP.", "CHOISIR APP.", "SELECCIONE APL.", "ANW. WAEHLEN", "SELEZ. APP."}},
    {75, {"APPLICATION OK?", "APPLICATION OK?", "APLICACION OK?", "ANWENDUNG OK?", "APPLICAZIONE OK?"}},
    {76, {"ACCEPT PARTIAL AMOUNT?", "ACCEPTER MONTANT PARTIEL?", "ACEPTAR IMPORTE PARCIAL?", "TEILBETRAG AKZEPTIEREN?", "ACCETTARE IMPORTO PARZIALE?"}},
    {77, {"BAD USER/PASS", "UTILISATEUR/MOT DE PASSE INVALIDE", "USUARIO/CLAVE INCORRECTOS", "BENUTZER/PASSWORT FALSCH", "UTENTE/PASSWORD ERRATI"}},
    {78, {"PERMISSION ERROR", "ERREUR D'AUTORISATION", "ERROR DE PERMISO", "BERECHTIGUNGSFEHLER", "ERRORE DI AUTORIZZAZIONE"}},
    {79, {"PIN", "NIP", "PIN", "PIN", "PIN"}},
    {80, {"ENTER PIN AND OK", "ENTRER NIP ET OK", "INGRESE PIN Y OK", "PIN EINGEBEN UND OK", "INSERIRE PIN E OK"}},
    {81, {"PIN ERROR - RETRY", "ERREUR NIP - REESSAYER", "ERROR DE PIN - REINTENTE", "PIN FEHLER - WIEDERHOLEN", "ERRORE PIN - RIPROVARE"}},
    {82, {"LAST PIN TRY", "DERNIER ESSAI NIP", "ULTIMO INTENTO DE PIN", "LETZTER PIN VERSUCH", "ULTIMO TENTATIVO PIN"}},
    {83, {"PRESS OK TO SKIP", "OK POUR PASSER", "PULSE OK PARA OMITIR", "OK ZUM UEBERSPRINGEN", "PREMERE OK PER SALTARE"}},
    {84, {"ZIP CODE", "CODE POSTAL", "CODIGO POSTAL", "POSTLEITZAHL", "CAP"}},
    {85, {"ENTER ZIP CODE", "ENTRER CODE POSTAL", "INGRESE CODIGO POSTAL", "POSTLEITZAHL EINGEBEN", "INSERIRE CAP"}},
    {86, {"PHONE NUMBER", "NUMERO DE TELEPHONE", "NUMERO DE TELEFONO", "TELEFONNUMMER", "NUMERO DI TELEFONO"}},
    {87, {"ENTER PHONE NUMBER", "ENTRER NUMERO DE TELEPHONE", "INGRESE NUMERO DE TELEFONO", "TELEFONNUMMER EINGEBEN", "INSERIRE NUMERO DI TELEFONO"}},
    {88, {"EMAIL", "COURRIEL", "CORREO", "E-MAIL", "EMAIL"}},
    {89, {"ENTER EMAIL", "ENTRER COURRIEL", "INGRESE CORREO", "E-MAIL EINGEBEN", "INSERIRE EMAIL"}},
    {90, {"ENTER INVOICE NUMBER", "ENTRER NUMERO DE FACTURE", "INGRESE NUMERO DE FACTURA", "RECHNUNGSNUMMER EINGEBEN", "INSERIRE NUMERO FATTURA"}},
    {91, {"ENTER ACCOUNT NUMBER", "ENTRER NUMERO DE COMPTE", "INGRESE NUMERO DE CUENTA", "KONTONUMMER EINGEBEN", "INSERIRE NUMERO CONTO"}},
    {92, {"ENTER EXPIRATION DATE", "ENTRER DATE D'EXPIRATION", "INGRESE FECHA DE VENCIMIENTO", "ABLAUFDATUM EINGEBEN", "INSERIRE DATA DI SCADENZA"}},
    {93, {"ENTER SECURITY CODE", "ENTRER CODE DE SECURITE", "INGRESE CODIGO DE SEGURIDAD", "SICHERHEITSCODE EINGEBEN", "INSERIRE CODICE DI SICUREZZA"}},
    {94, {"SELECT ITEM", "CHOISIR ELEMENT", "SELECCIONE ELEMENTO", "EINTRAG WAEHLEN", "SELEZIONARE VOCE"}},
    {95, {"SELECT ACTION", "CHOISIR ACTION", "SELECCIONE ACCION", "AKTION WAEHLEN", "SELEZIONARE AZIONE"}},
    {96, {"PLEASE SIGN", "VEUILLEZ SIGNER", "POR FAVOR FIRMA", "BITTE UNTERSCHREIBEN", "PER FAVORE, FIRMA"}},
    {97, {"PRINT RECEIPT", "IMPRIMER RECU", "IMPRIMIR RECIBO", "BELEG DRUCKEN", "STAMPA RICEVUTA"}},
    {98, {"MERCHANT/CUSTOMER", "MARCHAND/CLIENT", "COMERCIO/CLIENTE", "HAENDLER/KUNDE", "ESERCENTE/CLIENTE"}},
    {99, {"MERCHANT", "MARCHAND", "COMERCIO", "HAENDLER", "ESERCENTE"}},
    {100, {"CUSTOMER", "CLIENT", "CLIENTE", "KUNDE", "CLIENTE"}},
    {101, {"NONE", "AUCUN", "NINGUNO", "KEINE", "NESSUNO"}},
    {102, {"PRINTING", "IMPRESSION", "IMPRIMIENDO", "DRUCKEN", "STAMPA IN CORSO"}},
    {103, {"TEAR", "DECHIRER", "CORTAR", "ABREISSEN", "STRAPPARE"}},
    {104, {"OR", "OU", "O", "ODER", "O"}},
    {105, {"AND", "ET", "Y", "UND", "E"}},
    {106, {"INSERT", "INSERER", "INSERTE", "EINSTECKEN", "INSERIRE"}},
    {107, {"SWIPE", "GLISSER", "DESLICE", "DURCHZIEHEN", "STRISCIARE"}},
    {108, {"TAP", "PRESENTER", "ACERQUE", "AUFLEGEN", "AVVICINARE"}},
    {109, {"INSERT SWIPE OR TAP", "INSERER GLISSER OU PRESENTER", "INSERTE DESLICE O ACERQUE", "EINSTECKEN DURCHZIEHEN ODER AUFLEGEN", "INSERIRE STRISCIARE O AVVICINARE"}},
    {110, {"INSERT OR TAP CARD", "INSERER OU PRESENTER LA CARTE", "INSERTE O ACERQUE LA TARJETA", "KARTE EINSTECKEN ODER AUFLEGEN", "INSERIRE O AVVICINARE LA CARTA"}},
    {111, {"INSERT OR SWIPE CARD", "INSERER OU GLISSER LA CARTE", "INSERTE O DESLICE LA TARJETA", "KARTE EINSTECKEN ODER DURCHZIEHEN", "INSERIRE O STRISCIARE LA CARTA"}},
    {112, {"SWIPE OR TAP CARD", "GLISSER OU PRESENTER LA CARTE", "DESLICE O ACERQUE LA TARJETA", "KARTE DURCHZIEHEN ODER AUFLEGEN", "STRISCIARE O AVVICINARE LA CARTA"}},
    {113, {"INSERT CARD", "INSERER LA CARTE", "INSERTE LA TARJETA", "KARTE EINSTECKEN", "INSERIRE LA CARTA"}},
    {114, {"SWIPE CARD", "GLISSER LA CARTE", "DESLICE LA TARJETA", "KARTE DURCHZIEHEN", "STRISCIARE LA CARTA"}},
    {115, {"TAP CARD", "PRESENTER LA CARTE", "ACERQUE LA TARJETA", "KARTE AUFLEGEN", "AVVICINARE LA CARTA"}},
    {116, {"UP", "HAUT", "ARRIBA", "HOCH", "SU"}},
    {117, {"DOWN", "BAS", "ABAJO", "RUNTER", "GIU"}},
    {118, {"SELECT", "CHOISIR", "SELECCIONAR", "AUSWAEHLEN", "SELEZIONARE"}},
    {119, {"PLEASE SEE PHONE", "VOIR LE TELEPHONE SVP", "VEA SU TELEFONO", "BITTE TELEFON BEACHTEN", "CONTROLLARE IL TELEFONO"}},
    {120, {"WELCOME / BONJOUR", "WELCOME / BONJOUR", "WELCOME / BONJOUR", "WELCOME / BONJOUR", "WELCOME / BONJOUR"}},
    {121, {"NO PAPER", "PAS DE PAPIER", "SIN PAPEL", "KEIN PAPIER", "CARTA ESAURITA"}},
    {122, {"Requesting PIN", "Demande du NIP", "Solicitando PIN", "PIN wird angefordert", "Richiesta PIN"}},
    {123, {"Waiting for card removal", "Attente du retrait de la carte", "Esperando retiro de la tarjeta", "Warten auf Entnahme der Karte", "In attesa della rimozione della carta"}},
    {124, {"Requesting account type", "Demande du type de compte", "Solicitando tipo de cuenta", "Kontoart wird angefordert", "Richiesta tipo di conto"}},
    {125, {"Requesting language", "Demande de la langue", "Solicitando idioma", "Sprache wird angefordert", "Richiesta lingua"}},
    {126, {"Requesting application", "Demande de l'application", "Solicitando aplicacion", "Anwendung wird angefordert", "Richiesta applicazione"}},
    {127, {"Please wait", "Veuillez patienter", "Espere por favor", "Bitte warten", "Attendere prego"}},
    {128, {"Working...", "Traitement...", "Procesando...", "In Bearbeitung...", "Elaborazione..."}},
    {129, {"Bad presentation", "Mauvaise presentation", "Presentacion incorrecta", "Fehlerhafte Vorlage", "Presentazione errata"}},
    {130, {"Represent card", "Presentez de nouveau la carte", "Presente de nuevo la tarjeta", "Karte erneut vorlegen", "Ripresentare la carta"}},
    {131, {"Bad tap", "Mauvaise lecture sans contact", "Lectura sin contacto incorrecta", "Fehlerhaftes Auflegen", "Avvicinamento errato"}},
    {132, {"Bad insert, waiting for card removal", "Mauvaise insertion, attente du retrait de la carte", "Insercion incorrecta, esperando retiro de la tarjeta", "Fehlerhaftes Einstecken, warten auf Entnahme der Karte", "Inserimento errato, in attesa della rimozione della carta"}},
    {133, {"Bad swipe", "Mauvais glissement", "Deslizamiento incorrecto", "Fehlerhaftes Durchziehen", "Strisciata errata"}},
    {134, {"Requesting insert swipe or tap", "Demande d'inserer, glisser ou presenter", "Solicitando insertar, deslizar o acercar", "Einstecken, Durchziehen oder Auflegen wird angefordert", "Richiesta inserimento, strisciata o avvicinamento"}},
    {135, {"Requesting insert or tap", "Demande d'inserer ou presenter", "Solicitando insertar o acercar", "Einstecken oder Auflegen wird angefordert", "Richiesta inserimento o avvicinamento"}},
    {136, {"Requesting insert or swipe", "Demande d'inserer ou glisser", "Solicitando insertar o deslizar", "Einstecken oder Durchziehen wird angefordert", "Richiesta inserimento o strisciata"}},
    {137, {"Requesting swipe or tap", "Demande de glisser ou presenter", "Solicitando deslizar o acercar", "Durchziehen oder Auflegen wird angefordert", "Richiesta strisciata o avvicinamento"}},
    {138, {"Requesting insert", "Demande d'inserer", "Solicitando insertar", "Einstecken wird angefordert", "Richiesta inserimento"}},
    {139, {"Requesting swipe", "Demande de glisser", "Solicitando deslizar", "Durchziehen wird angefordert", "Richiesta strisciata"}},
    {140, {"Requesting tap", "Demande de presenter", "Solicitando acercar", "Auflegen wird angefordert", "Richiesta avvicinamento"}},
    {141, {"Select application", "Choisir l'application", "Seleccione la aplicacion", "Anwendung waehlen", "Selezionare l'applicazione"}},
    {0, {nullptr, nullptr, nullptr, nullptr, nullptr}},
};
// clang-format on

using Map = std::unordered_map<int, const char *>;

// The five maps, built once.  A guard makes the first build safe when
// several threads look a text up at the same moment; the maps are read-only
// afterwards.  Deinit may free them (only when no lookup can run), and a
// later lookup builds them again.
struct Maps {
    // Indexed by language number, then by message id. The maps hold pointers to the string
    // literals of the table, not copies, so freeing a Maps frees no text, and a text handed out
    // earlier stays readable after QD_deinit_translations.
    std::array<Map, 5> by_lang;
};
// Held while the maps are built and while they are freed. Lookups that find the maps already built
// do not take it, so holding it does not keep readers away.
std::mutex maps_mutex;
// Null means not built yet, or freed again. Both this pointer and the mutex are initialized at
// compile time, so a lookup made while another file's static objects are being constructed already
// works. The pointer goes straight from null to complete maps; a half-filled set is never stored
// here.
std::atomic<const Maps *> maps{nullptr};

// Returns the maps, building them if needed. The common case costs one atomic load and no lock;
// the lock is taken only when the pointer was null. The result is not null and stays valid until
// QD_deinit_translations, so callers should not keep it beyond their own lookup.
const Maps *get_maps() {
    // Acquire pairs with the release store below: a thread that sees the pointer also sees every
    // entry written before it was stored. With a relaxed load here, a reader could follow the
    // pointer to maps whose contents are not yet visible to it.
    const Maps *m = maps.load(std::memory_order_acquire);
    if (m != nullptr) {
        return m;
    }
    std::lock_guard<std::mutex> lk(maps_mutex);
    // Looks again under the lock, because another thread may have built the maps between the first
    // load and this point. Without the second look both threads would build, and the set stored
    // first would leak. Relaxed is enough here: taking the mutex already makes the earlier
    // holder's writes visible.
    m = maps.load(std::memory_order_relaxed);
    if (m == nullptr) {
        // Filled through a local pointer that no other thread can see, so plain writes to the maps
        // are enough until the store below.
        auto *built = new Maps;
        // Stops at the row with id 0, not at the array's size. New rows have to go before that
        // one; rows after it would never be loaded, and without it the loop would run past the end
        // of the table.
        for (const Row *r = table; r->id != 0; ++r) {
            for (int l = 0; l < 5; ++l) {
                // Turns the table around, from one row with five texts to five maps with one text
                // each. Row 12, for example, puts "APPROVED" in map 0, "APPROUVEE" in map 1,
                // "APROBADA" in map 2, "GENEHMIGT" in map 3 and "APPROVATA" in map 4, all under
                // the key 12.
                built->by_lang[l][r->id] = r->text[l];
            }
        }
        // This has to come after the last write to the maps. From here on, other threads read them
        // without the lock, so nothing may be added or changed later.
        maps.store(built, std::memory_order_release);
        m = built;
    }
    return m;
}

} // namespace

// Finds one text by language and id. The first call may build the maps, so it can allocate memory
// and wait for another thread's build; later calls do neither until the maps are freed.
const char *msg(int lang, int id) {
    const Maps *m = get_maps();
    // A number outside 1 to 4 falls back to English instead of indexing past the array: 3 gives
    // the German map, while 0, 5 and -1 all give map 0. With id 63, language 3 returns "ABGELEHNT"
    // and language 5 returns "DECLINED".
    const Map &map = m->by_lang[(lang >= 1 && lang <= 4) ? lang : 0];
    // Uses find and not brackets, since brackets would insert an entry for an unknown id, and
    // these maps are read by several threads without a lock.
    auto it = map.find(id);
    // An unknown id gives null, not an empty text or the "UNKNOWN" message, so a caller that may
    // pass such an id has to test the result. Id 0 gives null too, as the end row is not stored.
    return it == map.end() ? nullptr : it->second;
}

} // namespace qd

extern "C" {

// Optional: builds the maps ahead of time, so that the first prompt does not pay for it. Calling
// it again changes nothing while the maps exist, and after QD_deinit_translations it builds them
// anew.
void QD_init_translations(void) {
    (void)qd::get_maps();
}

void QD_deinit_translations(void) {
    // Keeps this from running in the middle of a build in get_maps. It does not wait for lookups,
    // which read the maps without the lock; the caller has to make sure none is running.
    std::lock_guard<std::mutex> lk(qd::maps_mutex);
    // The pointer is set to null in the same step that hands the old maps to delete, so the next
    // lookup finds null and builds again instead of using freed memory. A second call in a row
    // deletes null, which does nothing.
    delete qd::maps.exchange(nullptr);
}

// The C entry to the same lookup, with the same fallback to English and the same null for an
// unknown id. The text is a string literal: the caller must neither free nor change it.
const char *QD_msg_to_string(int lang, int id) {
    return qd::msg(lang, id);
}

} // extern "C"
