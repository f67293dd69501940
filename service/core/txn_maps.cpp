/*
 * Ties the action names to their numeric codes, in one table for main actions and one each for
 * tab, stored and sysinfo sub-actions. Each table ends with a null name and carries no row count,
 * so new rows must go before that last one. The tables are constant and hold no state.
 * o_action_to_str goes from code to name and reads the main table.
 */
#include "core/txn_maps.h"

/* Row order is the search order. */
const o_code_map_t o_txn_action_map[] = {
    {"txnrequest", O_ACTION_TXNREQUEST},
    {"txnquick", O_ACTION_TXNQUICK},
    {"txnstart", O_ACTION_TXNSTART},
    {"txnfinish", O_ACTION_TXNFINISH},
    {"cardrequest", O_ACTION_CARDREQUEST},
    {"tab", O_ACTION_TAB},
    {"standalone", O_ACTION_STANDALONE},
    {"standin", O_ACTION_STANDIN},
    {"deviceload", O_ACTION_DEVICELOAD},
    {"deviceinfo", O_ACTION_DEVICEINFO},
    {"devicecondition", O_ACTION_DEVICECONDITION},
    {"deviceupload", O_ACTION_DEVICEUPLOAD},
    {"deviceprint", O_ACTION_DEVICEPRINT},
    {"devicereboot", O_ACTION_DEVICEREBOOT},
    {"deviceunpersist", O_ACTION_DEVICEUNPERSIST},
    {"reqsignature", O_ACTION_REQSIGNATURE},
    {"reqconfirm", O_ACTION_REQCONFIRM},
    {"reqinput", O_ACTION_REQINPUT},
    {"readbarcode", O_ACTION_READBARCODE},
    {"opencashdrawer", O_ACTION_OPENCASHDRAWER},
    {"devicepolemsg", O_ACTION_DEVICEPOLEMSG},
    {"passthrough", O_ACTION_PASSTHROUGH},
    {"passthroughmac", O_ACTION_PASSTHROUGHMAC},
    {"status", O_ACTION_STATUS},
    {"cancel", O_ACTION_CANCEL},
    {"externalselect", O_ACTION_EXTERNALSELECT},
    {"ping", O_ACTION_PING},
    {"version", O_ACTION_VERSION},
    {"docs", O_ACTION_DOCS},
    {"sysinfo", O_ACTION_SYSINFO},
    {"modifyconfig", O_ACTION_MODIFYCONFIG},
    {"shutdown", O_ACTION_SHUTDOWN},
    {"hidlist", O_ACTION_HIDLIST},
    {"usblist", O_ACTION_USBLIST},
    {"seriallist", O_ACTION_SERIALLIST},
    {"bluetoothlist", O_ACTION_BLUETOOTHLIST},
    {"blelist", O_ACTION_BLELIST},
    {"mfilist", O_ACTION_MFILIST},
    {"ipclientlist", O_ACTION_IPCLIENTLIST},
    {"devicetypes", O_ACTION_DEVICETYPES},
    {"expirecached", O_ACTION_EXPIRECACHED},
    {nullptr, 0},
};

// "update", "void", "list" and "totals" also appear in the stored table with other codes, so the
// table has to be chosen before the name is looked up.
const o_code_map_t o_txn_tab_action_map[] = {
    {"open", O_TAB_OPEN},     {"update", O_TAB_UPDATE},
    {"close", O_TAB_CLOSE},   {"force_close", O_TAB_FORCE_CLOSE},
    {"void", O_TAB_VOID},     {"list", O_TAB_LIST},
    {"totals", O_TAB_TOTALS}, {nullptr, 0},
};

const o_code_map_t o_txn_stored_action_map[] = {
    {"update", O_STORED_UPDATE},     {"send", O_STORED_SEND},
    {"void", O_STORED_VOID},         {"list", O_STORED_LIST},
    {"totals", O_STORED_TOTALS},     {"listresp", O_STORED_LISTRESP},
    {"getresp", O_STORED_GETRESP},   {"delresp", O_STORED_DELRESP},
    {"activity", O_STORED_ACTIVITY}, {nullptr, 0},
};

// Three names share O_SYSINFO_BLACKLISTED. A search by code in row order meets "blacklisted"
// first, so moving these rows would change the name it finds.
const o_code_map_t o_txn_sysinfo_action_map[] = {
    {"version", O_SYSINFO_VERSION},
    {"stats", O_SYSINFO_STATS},
    {"access", O_SYSINFO_ACCESS},
    {"blacklisted", O_SYSINFO_BLACKLISTED},
    {"blacklist_history", O_SYSINFO_BLACKLISTED}, // the bans in force, as blacklisted and banned
    {"banned", O_SYSINFO_BLACKLISTED},
    {"banned_history", O_SYSINFO_BANNED_HISTORY},
    {"connection_fails", O_SYSINFO_CONNECTION_FAILS},
    {"ipclient_history", O_SYSINFO_IPCLIENT_HISTORY},
    {nullptr, 0},
};

// Searches the main actions alone: a tab, stored or sysinfo code passed here is not matched
// against its own names.
const char *o_action_to_str(uint64_t code) {
    return o_parse_code_str(code, o_txn_action_map);
}
