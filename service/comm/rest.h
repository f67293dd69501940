/* REST routes: the service's actions as HTTP routes under "/api/v1/".
 *
 * A REST request is matched by method and path against a fixed table of
 * route templates ("/transaction/{o_id}/status"); its path variables, query
 * or body parameters, credentials headers and signature headers become one
 * flat request dictionary with the o_action (and sub-action) key that the
 * route stands for.  From there it runs like any other request.  Answers
 * are flat JSON objects, reports {"code":"SUCCESS","report":[...]}.
 *
 * The route table is built by rg_rest_init (comm_init) and only read
 * afterwards; rg_rest_deinit frees it.  Parsing before init answers
 * "Invalid use".
 */
#ifndef ORDANEL_COMM_REST_H
#define ORDANEL_COMM_REST_H

#include "comm/comm.h"

#include <corlane/buf.h>
#include <corlane/dict.h>
#include <corlane/http.h>
#include <corlane/json.h>
#include <corlane/parser.h>

#include <cstddef>
#include <string>

/* Results of the REST readers; rg_rest_result_to_http_code maps them. */
enum {
    RG_REST_OK = 0,
    RG_REST_INCOMPLETE = 1,   /* raw bytes: more needed */
    RG_REST_INVALID_USE = 2,  /* "Invalid use" */
    RG_REST_NOT_REST = 3,     /* "Not a rest API location" */
    RG_REST_VERSION = 4,      /* "API version (%llu) not supported" */
    RG_REST_NOT_FOUND = 5,    /* "Endpoint not supported", "Endpoint not found" */
    RG_REST_HTTP_DATA = 6,    /* "Failed to parse HTTP data: %s" */
    RG_REST_METHOD = 7,       /* "HTTP method %s not supported for this endpoint" */
    RG_REST_ENDPOINT = 8,     /* "Failed to parse endpoint" */
    RG_REST_AUTH_MISSING = 9, /* credentials absent */
    RG_REST_AUTH_TYPE = 10,   /* "Authorization type '%s', not supported" */
    RG_REST_AUTH_BAD = 11,    /* credentials unreadable */
    RG_REST_CONTENT_TYPE = 12,
    RG_REST_BODY = 13, /* body does not parse */
};

/* Bit of the out flags of rg_rest_parse_request: the route needs
 * credentials. */
#define RG_REST_FLAG_CREDENTIALS 0x1u

void rg_rest_init(void);
void rg_rest_deinit(void);

/* HTTP status of a parse result: 0 -> 200, 4 and 5 -> 404, 7 -> 405,
 * 9..11 and 13 -> 401, 12 -> 415, anything else 400.  A body that does not
 * parse (13) answers 401 too, and like every 401 it does not count against
 * the caller on the deny list. */
int rg_rest_result_to_http_code(int result);

/* 1 when the parser's text begins with "/api/" (any letter case); the base
 * path and any further '/' are consumed.  0 (nothing consumed) otherwise. */
int rg_rest_validate_url(Q_parser_t *p);
/* 0 when the request's path is a REST location, non-zero otherwise. */
int rg_rest_request_is_rest(const Q_http_msg_t *msg);
/* From a raw request line: 0 REST, 1 not REST, 2 too short to tell. */
int rg_rest_request_is_rest_data(const char *text);

/* Reads a parsed HTTP request.  On RG_REST_OK *out is a new dictionary (keys
 * without case) holding the request keys; otherwise *out is NULL and err
 * holds the message.  flags (may be NULL) receives RG_REST_FLAG_*. */
int rg_rest_parse_request(Q_hash_dict_t **out, unsigned *flags, const Q_http_msg_t *msg, char *err,
                          size_t errlen);
/* As rg_rest_parse_request over raw bytes (RG_REST_INCOMPLETE while the
 * request is not whole); *used receives the bytes of the request. */
int rg_rest_parse_request_data(Q_hash_dict_t **out, const char *data, size_t len, size_t *used, char *err,
                               size_t errlen);

/* The methods that have a route for the request's path, as an Allow header
 * lists them ("GET, POST"); empty when the path is not a REST location or no
 * method serves it. */
std::string rg_rest_allowed_methods(const Q_http_msg_t *msg);

/* Basic credentials of an Authorization value: RG_REST_OK with user and
 * password (a '|' in the user name stands for ':'), RG_REST_AUTH_TYPE or
 * RG_REST_AUTH_BAD with the message.  user and pwd receive new strings
 * (Q_free_secret). */
int rg_rest_parse_basic_auth(const char *value, char **user, char **pwd, char *err, size_t errlen);

/* Flattens a JSON object into out: nested objects give their members at
 * the top level, keys lower-cased, every other value as its text.  False
 * with the message when the top is not an object or a value (null, an
 * array) has no text form. */
bool rest_parse_body_kvs_json_expand(Q_hash_dict_t *out, const Q_json_t *obj, char *err, size_t errlen);

/* The number of route templates and of route names in the table. */
size_t rg_rest_route_count(void);
size_t rg_rest_route_name_count(void);

/* The REST reader of intake: COMM_PARSE_OK with the keys merged into req, or
 * COMM_PARSE_ERROR with the message in err.  Sets state->http_status and
 * state->request_text either way. */
int comm_parse_rest(const Q_http_msg_t *msg, Q_hash_dict_t *req, comm_state_t *state, char *err,
                    size_t errlen);

/* REST answers, appended to out as a whole HTTP response with the state's
 * status (0 is sent as 400; 401 carries WWW-Authenticate). */
bool comm_write_io_rest(Q_buf_t *out, const comm_state_t *state, const Q_hash_dict_t *d, const char *csv);
bool comm_write_io_rest_kvs(Q_buf_t *out, const comm_state_t *state, const Q_hash_dict_t *d);
bool comm_write_io_rest_csv(Q_buf_t *out, const comm_state_t *state, const char *csv);

#endif
