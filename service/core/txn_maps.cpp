#include "core/txn_maps.h"

#include <corlane/text.h>

#include <cstdio>
#include <string>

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

const o_code_map_t o_txn_sysinfo_action_map[] = {
    {"version", O_SYSINFO_VERSION},
    {"stats", O_SYSINFO_STATS},
    {"access", O_SYSINFO_ACCESS},
    {"blacklisted", O_SYSINFO_BLACKLISTED},
    {"blacklist_history", O_SYSINFO_BLACKLISTED},
    {"banned", O_SYSINFO_BLACKLISTED},
    {"banned_history", O_SYSINFO_BANNED_HISTORY},
    {"connection_fails", O_SYSINFO_CONNECTION_FAILS},
    {"ipclient_history", O_SYSINFO_IPCLIENT_HISTORY},
    {nullptr, 0},
};

const o_code_map_t o_txn_flag_map[] = {
    {"deviceonly", O_FLAG_DEVICEONLY},
    {"guionly", O_FLAG_GUIONLY},
    {"key", O_FLAG_KEY},
    {"avs", O_FLAG_AVS},
    {"cvv", O_FLAG_CVV},
    {"noexpdate", O_FLAG_NOEXPDATE},
    {"giftpin", O_FLAG_GIFTPIN},
    {"notip", O_FLAG_NOTIP},
    {"nocashback", O_FLAG_NOCASHBACK},
    {"noconfirm", O_FLAG_NOCONFIRM},
    {"nosignature", O_FLAG_NOSIGNATURE},
    {"delayresponse", O_FLAG_DELAYRESPONSE},
    {"cardmeta", O_FLAG_CARDMETA},
    {"nostandin", O_FLAG_NOSTANDIN},
    {"persistdevice", O_FLAG_PERSISTDEVICE},
    {"externalselect", O_FLAG_EXTERNALSELECT},
    {"denylistqueue", O_FLAG_DENYLISTQUEUE},
    {nullptr, 0},
};

uint64_t o_txn_code_from_str(const char *name, const o_code_map_t *map) {
    if (Q_str_isempty(name) || map == nullptr)
        return 0;
    for (const o_code_map_t *row = map; row->name != nullptr; ++row) {
        if (Q_str_caseeq(row->name, name))
            return row->code;
    }
    return 0;
}

const char *o_txn_code_to_str(uint64_t code, const o_code_map_t *map) {
    if (code == 0 || map == nullptr)
        return nullptr;
    for (const o_code_map_t *row = map; row->name != nullptr; ++row) {
        if (row->code == code)
            return row->name;
    }
    return nullptr;
}

const char *o_action_to_str(uint64_t code) {
    return o_txn_code_to_str(code, o_txn_action_map);
}

uint32_t o_txn_parse_flags(const char *text, char *err, size_t errlen) {
    if (err != nullptr && errlen > 0)
        err[0] = '\0';
    if (Q_str_isempty(text))
        return O_FLAGS_NONE_GIVEN;
    uint32_t flags = 0;
    bool any = false;
    std::string all(text);
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t bar = all.find('|', pos);
        if (bar == std::string::npos)
            bar = all.size();
        std::string word = all.substr(pos, bar - pos);
        pos = bar + 1;
        if (word.empty())
            continue;
        any = true;
        uint64_t bit = o_txn_code_from_str(word.c_str(), o_txn_flag_map);
        if (bit == 0) {
            if (err != nullptr && errlen > 0)
                snprintf(err, errlen, "unrecognized flag: %s", word.c_str());
            return 0;
        }
        flags |= static_cast<uint32_t>(bit);
    }
    return any ? flags : O_FLAGS_NONE_GIVEN;
}

const char *o_txn_errcode_word(int code) {
    static const char *const words[] = {
        "FAILURE",
        "SUCCESS",
        "MISSING_PARAM",
        "INVALID_PARAM",
        "PENDING_TRAN",
        "UID_NOT_FOUND",
        "NONFINANCIAL",
        "INVALID_USE",
        "INTERNAL_ERROR",
        "PERMISSION_ERROR",
        "QUORVAN_ERROR",
        "QUORVAN_AUTH_ERROR",
        "QUORVAN_PROC_ERROR",
        "QUORVAN_DATA_MISMATCH",
        "QUORVAN_CONNFAIL",
        "QUORVAN_TIMEOUT",
        "DEVICE_INUSE",
        "DEVICE_ERROR",
        "BAD_READ",
        "MAC_FAILURE",
        "CARD_OR_APP_BLOCKED",
        "EMV_CARD_DENY",
        "EMV_CARD_REMOVED",
        "CARD_NOT_SUPPORTED",
        "DEVICE_NOT_LOADED",
        "FALLBACK_NOTALLOWED",
        "CANCELED",
        "TIMEOUT",
        "TRY_AGAIN",
        "NO_PAPER",
        "ACTION_NOT_SUPPORTED",
        nullptr,
        "FAILURE",
        "DBFAILURE",
        "INI_CANNOT_FIND",
        "INI_CANNOT_READ",
        "INI_CANNOT_WRITE",
        "INI_CANNOT_PARSE",
        "INI_INVALID_PARAM",
    };
    if (code < 0 || static_cast<size_t>(code) >= sizeof(words) / sizeof(words[0]))
        return nullptr;
    return words[code];
}

const char *o_txn_status_word(int status) {
    static const char *const words[] = {
        "WORKING",       "CARD",        "CARD_IST",     "CARD_IT",     "CARD_IS",     "CARD_ST",
        "CARD_I",        "CARD_S",      "CARD_T",       "EMVFLOW",     "KEYED",       "PIN",
        "CARDCLASS",     "TIP",         "CASHBACK",     "SIGNATURE",   "EMVCOMPLETE", "CONFIRM",
        "CONFIRMAMOUNT", "CONFIRMFOOD", "CONFIRMRETRY", "INPUT",       "QUORVAN",     "DB",
        "REMOVECARD",    "REVERSAL",    "DEVICELOAD",   "DEVICEPRINT", "DEVICEOPEN",  "DEVICECLOSE",
        "DEVICEREBOOT",  "CANCEL",
    };
    if (status < 0 || static_cast<size_t>(status) >= sizeof(words) / sizeof(words[0]))
        return words[0];
    return words[status];
}
