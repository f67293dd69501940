// What the EPE flow files share: the state result of a send or receive as
// a machine's answer, page paths, and the builders of the flows that also
// run inside others.
#ifndef KESTRIX_EPE_FLOWS_INT_H
#define KESTRIX_EPE_FLOWS_INT_H

#include "epe/epe_int.h"

#include <corlane/sm.h>
#include <corlane/xml.h>

#include <initializer_list>
#include <string>
#include <vector>

// Every request waits this long for its reply (ms).
#define EPE_REPLY_MS 60000

namespace epe {

// A state callback's argument: the handle.
using qd::kit::dev;

struct Step {
    uint64_t id;
    const char *name;
    Q_state_machine_cb cb;
};

// A new machine of kind, its states named in traces by names (the name
// function of its Q_SM_STATES list), with steps as its first plain states in
// their order.  The driver's own: every flow of the driver carries its kind
// (EPE_FLOW_*) as the machine's stage code, and most begin with a run of
// plain request and response states that read best as one table.
Q_state_machine_t *machine(int kind, const char *name, Q_state_machine_namer names,
                           std::initializer_list<Step> steps = {});
// The rest are built with the kit's builders.
using qd::kit::add;
using qd::kit::add_cleanup_sub;
using qd::kit::add_sub;
// The "response" of a plain reply is "0".
bool response_ok(const QD_epe_response_t &r);

// Q_SM_NEXT for EPE_SENT, Q_SM_WAIT for EPE_WAIT, else Q_SM_ERROR.
int sent(int r);
// The path of a page of the terminal's screen layout ("pinpad/stock_X.html",
// "Stock62/X.html" or "Stock/X.html").
std::string page(const QD_epe_data_t *d, const char *name);
// GET "page/show" of path.
int show_page(QD_t *h, uint64_t *next, const std::string &path, const char *descr);
// GET "file/get" of path.
int get_file(QD_t *h, uint64_t *next, const char *path, const char *descr);

// Every element the query finds.
std::vector<Q_xml_node_t *> find_all(const Q_xml_doc_t *doc, const char *query);
// The "loadid" element our load keeps its identifier in, NULL when none.
Q_xml_node_t *conf_loadid_node(const Q_xml_doc_t *doc);

// Makes the read-file flow read path afresh.
void prepare_read(QD_t *h, const char *path);
// The file the read-file flow fetched, as XML; NULL with "failure: why"
// logged as GENERICFAIL.
struct Q_xml_doc *file_xml(QD_t *h, const char *failure);

Q_state_machine_t *flow_cancel();
Q_state_machine_t *flow_display_idle();
Q_state_machine_t *flow_reset();
Q_state_machine_t *flow_display_message();
Q_state_machine_t *flow_heartbeat();
Q_state_machine_t *flow_read_file();
Q_state_machine_t *flow_set_datetime();
Q_state_machine_t *flow_print();
Q_state_machine_t *flow_get_credentials();
Q_state_machine_t *flow_open();
Q_state_machine_t *flow_open_ipclient();
Q_state_machine_t *flow_open_reboot();
Q_state_machine_t *flow_upload_clear();
Q_state_machine_t *flow_upload_file();
Q_state_machine_t *flow_upload_package();
Q_state_machine_t *flow_upload_whitelist();
Q_state_machine_t *flow_reboot();
Q_state_machine_t *flow_load();
Q_state_machine_t *flow_menu();
Q_state_machine_t *flow_confirm();
Q_state_machine_t *flow_input();
Q_state_machine_t *flow_card_class();
Q_state_machine_t *flow_select_list();
Q_state_machine_t *flow_select_amount();
Q_state_machine_t *flow_signature();
Q_state_machine_t *flow_payment_start();
Q_state_machine_t *flow_payment_complete();
Q_state_machine_t *flow_pin();
Q_state_machine_t *flow_remove_card();
// A clean-up machine that clears the terminal's transaction and, with
// remove_card, then asks for the card to be taken out.
Q_state_machine_t *cleanup_cancel(bool remove_card);
// One track's text as a card read gives it: the start character added when
// missing, with masked the account number's middle digits starred (first
// 6 and last 4 kept when it has more than 10; a "D" separator written as
// "="), the end character added when missing; "" for under 3 characters.
// start and end 0: none.
std::string track_text(const std::string &t, char start, char sep, char end, bool masked);

} // namespace epe

#endif
