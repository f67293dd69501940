/* HTTP/1.x messages: an incremental reader for requests and responses, and
 * writers for both.
 *
 * The reader is handed everything buffered so far and answers whether it
 * holds one whole message.  It keeps no state between calls: the caller
 * keeps the bytes until the reader answers Q_HTTP_DONE, then drops the bytes
 * the reader used (a message split at any byte boundary reads the same as the
 * whole, and pipelined messages are read one per call).  It is safe on
 * hostile input: the request/status line and every header line are limited
 * in length, the number of header lines and the body size are limited, and
 * every framing the reader cannot be sure of is an error rather than a
 * guess:
 *   - Content-Length must be decimal digits; repeated values must agree;
 *   - Content-Length together with Transfer-Encoding is refused;
 *   - the only transfer coding accepted is "chunked" (decoded; trailer
 *     lines are read and dropped), and it can be refused with a flag;
 *   - folded header lines, a bare CR, and spaces before a header's colon are
 *     refused.
 * Lines may end in CRLF or a bare LF.  Empty lines before a message are
 * skipped.
 */
#ifndef CORLANE_HTTP_H
#define CORLANE_HTTP_H

#include <corlane/common.h>
#include <corlane/dict.h>

Q_BEGIN_DECLS

typedef struct Q_http_msg Q_http_msg_t;

typedef enum Q_http_result {
    Q_HTTP_INCOMPLETE = 0, /* more bytes are needed; nothing was used */
    Q_HTTP_DONE = 1,       /* one message read; *used bytes belong to it */
    Q_HTTP_ERROR = 2,      /* not a valid message; text in err */
} Q_http_result_t;

/* Reader flags (bit set).
 *   Q_HTTP_READ_REQUEST (1)      only a request is accepted.
 *   Q_HTTP_READ_RESPONSE (2)     only a response is accepted.  With neither
 *                                (or both) a start line beginning "HTTP/"
 *                                is a response, anything else a request.
 *   Q_HTTP_READ_NEED_LENGTH (4)  the body length must be stated: a POST,
 *                                PUT or PATCH request, or a response that
 *                                may carry a body, without Content-Length
 *                                or chunked coding is an error.  Without
 *                                the flag such a request has no body, and
 *                                such a response's body runs to the end of
 *                                the input (see Q_HTTP_READ_EOF).
 *   Q_HTTP_READ_EOF (8)          the bytes given are all that will come (the
 *                                peer closed): a message that is still short
 *                                is an error instead of incomplete.
 *   Q_HTTP_READ_NO_CHUNKED (16)  chunked bodies are refused
 *                                ("chunked transfer coding not accepted"). */
#define Q_HTTP_READ_REQUEST 0x1u
#define Q_HTTP_READ_RESPONSE 0x2u
#define Q_HTTP_READ_NEED_LENGTH 0x4u
#define Q_HTTP_READ_EOF 0x8u
#define Q_HTTP_READ_NO_CHUNKED 0x10u

/* Limits; a zero field takes its default. */
typedef struct Q_http_limits {
    size_t max_line;    /* request, status, header and chunk-size lines: 8192 */
    size_t max_headers; /* header lines (trailers count too): 100 */
    size_t max_body;    /* decoded body bytes: 104857600 (100 MiB) */
} Q_http_limits_t;

#define Q_HTTP_DEFAULT_MAX_LINE 8192
#define Q_HTTP_DEFAULT_MAX_HEADERS 100
#define Q_HTTP_DEFAULT_MAX_BODY ((size_t)100 * 1024 * 1024)

/* Reads one message from data[0..len).  On Q_HTTP_DONE *msg is a new message
 * (Q_http_msg_destroy) and *used the bytes it took; otherwise *msg is NULL
 * and *used 0.  limits may be NULL; err may be NULL. */
Q_API Q_http_result_t Q_http_read(const char *data, size_t len, unsigned flags, const Q_http_limits_t *limits,
                                  Q_http_msg_t **msg, size_t *used, char *err, size_t errlen);
Q_API void Q_http_msg_destroy(Q_http_msg_t *msg);

Q_API bool Q_http_msg_is_request(const Q_http_msg_t *msg);
/* "HTTP/1.1" gives 11, "HTTP/1.0" 10. */
Q_API int Q_http_msg_version(const Q_http_msg_t *msg);

/* Requests.  The method as sent; its id (compared without regard to case):
 * 1 OPTIONS, 2 GET, 3 HEAD, 4 POST, 5 PUT, 6 DELETE, 7 TRACE, 8 CONNECT,
 * 9 PATCH, 0 any other. */
Q_API const char *Q_http_msg_method(const Q_http_msg_t *msg);
Q_API int Q_http_msg_method_id(const Q_http_msg_t *msg);
Q_API int Q_http_method_id(const char *method);
/* The request target as sent; its path (up to '?', not decoded); its query
 * text (after '?', without any '#' part; "" when absent); and the query
 * arguments, decoded as a form (case-sensitive names, a repeated name keeps
 * the last value).  A query that does not decode makes the request an
 * error. */
Q_API const char *Q_http_msg_target(const Q_http_msg_t *msg);
Q_API const char *Q_http_msg_path(const Q_http_msg_t *msg);
Q_API const char *Q_http_msg_query(const Q_http_msg_t *msg);
Q_API const Q_hash_dict_t *Q_http_msg_query_args(const Q_http_msg_t *msg);

/* Responses: status code and reason phrase as sent. */
Q_API int Q_http_msg_status(const Q_http_msg_t *msg);
Q_API const char *Q_http_msg_reason(const Q_http_msg_t *msg);

/* Headers, names compared without regard to case; a header sent several
 * times has its values joined by ", " in order.  NULL when absent. */
Q_API const char *Q_http_msg_header(const Q_http_msg_t *msg, const char *name);
Q_API const Q_hash_dict_t *Q_http_msg_headers(const Q_http_msg_t *msg);

/* Whether the connection stays open after this message, by HTTP/1.x's rule:
 * not when its Connection header names the option "close" (options are
 * compared without regard to case), nor for an HTTP/1.0 message unless it
 * names "keep-alive".  False for NULL. */
Q_API bool Q_http_msg_keeps_open(const Q_http_msg_t *msg);

/* The body (decoded when it was chunked), NUL-terminated for convenience; it
 * may itself hold NUL bytes. */
Q_API const char *Q_http_msg_body(const Q_http_msg_t *msg);
Q_API size_t Q_http_msg_body_len(const Q_http_msg_t *msg);

/* Decodes application/x-www-form-urlencoded text ("a=1&b=x+y%21") into a new
 * dictionary created with dict_flags: '+' is a space, %XX a byte, empty
 * pairs are skipped, a name without '=' gets "".  len (size_t)-1 means
 * strlen(text).  A broken %-escape or a NUL
 * byte in a name is an error: NULL with the text in err. */
Q_API Q_hash_dict_t *Q_http_form_decode(const char *text, size_t len, unsigned dict_flags, char *err,
                                        size_t errlen);

/* The standard reason phrase of a status ("OK", "Not Found", ...), "Unknown"
 * for codes it does not know. */
Q_API const char *Q_http_reason(int status);

/* Writes a response:
 *   HTTP/1.1 <status> <reason, or the default when NULL>
 *   Content-Type: <content_type>[; charset=<charset>]   (when content_type)
 *   <every pair of headers, in the dictionary's order>
 *   Content-Length: <body_len>
 *   <empty line><body>
 * A new buffer (Q_free) of *out_len bytes (also NUL-terminated).  NULL when
 * the status is not 100..999, or a header name is not a token, or any text
 * holds CR, LF or NUL (which would let a caller's value start a header of its
 * own).  A Content-Length among the headers is ignored: the writer's own is
 * always right. */
Q_API char *Q_http_write_response(int status, const char *reason, const char *content_type,
                                  const char *charset, const Q_hash_dict_t *headers, const char *body,
                                  size_t body_len, size_t *out_len);

/* Writes a request:
 *   <method> <path> HTTP/1.1
 *   Host: <host>                                   (when host is not NULL)
 *   <every pair of headers, in the dictionary's order>
 *   User-Agent: <user_agent>  (when given and headers has no User-Agent)
 *   Content-Length: <body_len>  (when there is a body, or for POST, PUT, PATCH)
 *   <empty line><body>
 * path NULL or "" is written "/".  NULL for a method that is not a token, a
 * path holding spaces or control characters, and the header rules of the
 * response writer. */
Q_API char *Q_http_write_request(const char *method, const char *path, const char *host,
                                 const Q_hash_dict_t *headers, const char *user_agent, const char *body,
                                 size_t body_len, size_t *out_len);

Q_END_DECLS

#endif
