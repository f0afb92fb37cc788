/*
 * The C interface of the Command's client of the Core's local pipe, for
 * Commands written in C and for foreign-function bindings (cgo, bindgen,
 * ctypes, P/Invoke). Plain C89; no C++ types cross it.
 *
 * Ownership: a handle comes from zorvane_client_create and goes back to
 * zorvane_client_destroy. Strings passed in are copied before the call
 * returns. A reply is written into the caller's buffer, or, from the _alloc
 * functions, into a string the library allocates and zorvane_string_free
 * releases. zorvane_last_error's text belongs to the library.
 *
 * Threads: every function may be called from any thread, and a handle may be
 * shared by several. Requests on one handle take turns on its one
 * connection; zorvane_client_run_heartbeat and zorvane_client_connect block
 * their thread until done or until another thread calls zorvane_client_stop.
 * zorvane_client_destroy waits for the calls running on the handle to end,
 * but no call may begin on it once destroy has begun.
 *
 * Errors: every function that can fail returns a zorvane_status, and
 * zorvane_last_error then describes the failure. NULL where an argument is
 * required is ZORVANE_ERR_INVALID_ARGUMENT; nothing is thrown and nothing
 * crashes on bad input.
 */
#ifndef ZORVANE_CLIENT_ZORVANE_CLIENT_H_
#define ZORVANE_CLIENT_ZORVANE_CLIENT_H_

#include <stddef.h>

#if defined(_WIN32) && defined(ZORVANE_CLIENT_DLL)
#if defined(ZORVANE_CLIENT_BUILDING)
#define ZORVANE_CLIENT_API __declspec(dllexport)
#else
#define ZORVANE_CLIENT_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define ZORVANE_CLIENT_API __attribute__((visibility("default")))
#else
#define ZORVANE_CLIENT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A client of the Core's pipe: one connection, its requests and heartbeat. */
typedef struct zorvane_client zorvane_client;

typedef enum zorvane_status {
  ZORVANE_OK = 0,
  /* A required argument was NULL or out of range. */
  ZORVANE_ERR_INVALID_ARGUMENT = 1,
  /* The reply did not fit the caller's buffer: it holds the reply's start,
     terminated, and *reply_len the whole reply's length. */
  ZORVANE_ERR_TRUNCATED = 2,
  /* Nobody listens on the pipe: the Core is not running (yet). */
  ZORVANE_ERR_NOT_FOUND = 3,
  /* The system refused access to the pipe. */
  ZORVANE_ERR_ACCESS_DENIED = 4,
  /* The server on the pipe is not the Core of the given process id. */
  ZORVANE_ERR_NOT_CORE = 5,
  /* No connection, or no whole reply, within the time allowed. */
  ZORVANE_ERR_TIMED_OUT = 6,
  /* Not connected, or the connection closed; connect again. */
  ZORVANE_ERR_CLOSED = 7,
  /* zorvane_client_stop was called on the handle. */
  ZORVANE_ERR_CANCELLED = 8,
  /* A heartbeat runs on the handle already. */
  ZORVANE_ERR_IN_USE = 9,
  ZORVANE_ERR_NO_MEMORY = 10,
  /* Any other failure; zorvane_last_error tells what. */
  ZORVANE_ERR_FAILED = 11
} zorvane_status;

/* The requests a Command sends; see the Command's contract for their
   members and replies. */
typedef enum zorvane_request_type {
  ZORVANE_REQUEST_PING = 0, /* carries the handle's version text */
  ZORVANE_REQUEST_STATUS = 1,
  ZORVANE_REQUEST_CORE_STATUS = 2,
  ZORVANE_REQUEST_APPLY_UPDATE = 3, /* path */
  ZORVANE_REQUEST_CORE_UPDATE = 4,  /* path, expected_hash (optional) */
  ZORVANE_REQUEST_CLEAR_DISTRESS = 5
} zorvane_request_type;

/* Makes a handle, not yet connected, into *out (NULL on failure).
   pipe_name: NULL or "" for the Core's own pipe, "zorvane-core".
   core_pid: the Core's process id from -core-pid; a server with another
   process id is not trusted. 0 trusts any server.
   version: sent with every PING; NULL or "" sends none. */
ZORVANE_CLIENT_API zorvane_status zorvane_client_create(const char* pipe_name,
                                                        long core_pid,
                                                        const char* version,
                                                        zorvane_client** out);

/* Stops what runs on the handle, waits for its calls to return, closes the
   connection and frees the handle. NULL is ignored. */
ZORVANE_CLIENT_API void zorvane_client_destroy(zorvane_client* client);

/* Connects to the Core, dialling again with growing pauses while nobody
   listens, every pipe instance is busy, or the server is not the Core.
   timeout_ms: 0 dials once; a positive value gives up after that many
   milliseconds with the last dial's error (ZORVANE_ERR_NOT_FOUND while no
   Core runs); a negative one waits until connected or stopped. Returns
   ZORVANE_OK at once when connected already. */
ZORVANE_CLIENT_API zorvane_status zorvane_client_connect(zorvane_client* client,
                                                         long timeout_ms);

/* Keeps the connection up and sends PING with the version every 5 seconds,
   connecting (and, after a failure, connecting again) as needed; the Core
   takes a Command without heartbeats for unhealthy. Blocks until
   zorvane_client_stop is called from another thread, then closes the
   connection and returns ZORVANE_OK (at once if stopped already).
   ZORVANE_ERR_IN_USE while another thread runs it on the same handle. */
ZORVANE_CLIENT_API zorvane_status
zorvane_client_run_heartbeat(zorvane_client* client);

/* Ends the heartbeat and any connect in progress on the handle, now and for
   good: later connects fail with ZORVANE_ERR_CANCELLED and later heartbeats
   return at once. Requests still work while a connection is open. Safe from
   any thread, more than once. */
ZORVANE_CLIENT_API zorvane_status zorvane_client_stop(zorvane_client* client);

/* 1 while connected, 0 otherwise (and for NULL). */
ZORVANE_CLIENT_API int zorvane_client_is_connected(zorvane_client* client);

/* Sends one request and waits up to 10 seconds for its reply.
   request_json: one JSON object, e.g. {"type":"STATUS"}, with or without a
   line feed, and with a "type"; it is sent in the protocol's compact form,
   without members the protocol does not know.
   The reply is the Core's JSON line without its line feed, written to
   reply[0..reply_size) and always terminated when reply_size > 0; reply may
   be NULL when reply_size is 0. *reply_len (reply_len may be NULL) receives
   the reply's whole length, terminator excluded. A reply too long for the
   buffer is cut, and the call returns ZORVANE_ERR_TRUNCATED.
   Not connected: ZORVANE_ERR_CLOSED. Any failure on the connection closes
   it, so that a late reply never answers the next request. */
ZORVANE_CLIENT_API zorvane_status
zorvane_client_request_line(zorvane_client* client, const char* request_json,
                            char* reply, size_t reply_size, size_t* reply_len);

/* zorvane_client_request_line with the reply in a string the library
   allocates: *reply (NULL on failure) is freed with zorvane_string_free. */
ZORVANE_CLIENT_API zorvane_status zorvane_client_request_line_alloc(
    zorvane_client* client, const char* request_json, char** reply);

/* zorvane_client_request_line for a typed request. path and expected_hash
   are sent when neither NULL nor empty; the Core checks that the requests
   that need them have them. type is a zorvane_request_type, taken as an int
   so that any value a binding passes is refused cleanly. */
ZORVANE_CLIENT_API zorvane_status
zorvane_client_request(zorvane_client* client, int type, const char* path,
                       const char* expected_hash, char* reply,
                       size_t reply_size, size_t* reply_len);

/* What zorvane_client_update_wait installs. */
typedef enum zorvane_update_kind {
  ZORVANE_UPDATE_COMMAND = 0,
  ZORVANE_UPDATE_CORE = 1
} zorvane_update_kind;

/* How an update waited on ended. */
typedef enum zorvane_update_end {
  /* The update's record has its outcome ("kept", "rolled_back", "failed",
     "refused" or "interrupted"). */
  ZORVANE_UPDATE_VERDICT = 0,
  /* The Core refused the request and kept no record of it. */
  ZORVANE_UPDATE_REFUSED = 1,
  /* No verdict within the timeout; the update may still be under way. */
  ZORVANE_UPDATE_TIMED_OUT = 2
} zorvane_update_end;

/* Sends an update as soon as the Core is idle and waits for its verdict, as
   zorvane-ctl's --wait does: a busy Core is asked again every 250 ms, and a
   Core's own update is followed across its restart. Connects first when
   not connected. kind: a zorvane_update_kind. path: the new build, an
   absolute path. expected_hash: a Core's SHA-256 in hex, or NULL or "".
   allow_downgrade: non-zero lets a build older than the running one in
   (an operator's request only; the Core ignores it from its Command).
   timeout_ms: greater than 0, from the call to the verdict.
   *end receives a zorvane_update_end. *result (NULL on failure), freed with
   zorvane_string_free, receives the update's record as one JSON object
   (ZORVANE_UPDATE_VERDICT; also ZORVANE_UPDATE_TIMED_OUT once the record
   was seen, pending, and NULL before), or the Core's reply line
   (ZORVANE_UPDATE_REFUSED). Fails when the Core cannot be reached, the
   connection broke before the Core answered the request, or
   zorvane_client_stop was called (ZORVANE_ERR_CANCELLED). */
ZORVANE_CLIENT_API zorvane_status
zorvane_client_update_wait(zorvane_client* client, int kind, const char* path,
                           const char* expected_hash, int allow_downgrade,
                           long timeout_ms, int* end, char** result);

/* Frees a string of zorvane_client_request_line_alloc or
   zorvane_client_update_wait. NULL is ignored. */
ZORVANE_CLIENT_API void zorvane_string_free(char* text);

/* A reply of the Core, decoded, so that a caller reads its members without
   parsing JSON. Made by zorvane_reply_parse or zorvane_client_request_reply,
   freed by zorvane_reply_free. A reply is not changed once made: several
   threads may read one. */
typedef struct zorvane_reply zorvane_reply;

/* Decodes one reply line, as the request functions return it, into *out
   (NULL on failure). A line that is not one JSON object of the protocol is
   ZORVANE_ERR_INVALID_ARGUMENT. */
ZORVANE_CLIENT_API zorvane_status zorvane_reply_parse(const char* reply_json,
                                                      zorvane_reply** out);

/* zorvane_client_request with the reply decoded into *out (NULL on
   failure), freed with zorvane_reply_free. */
ZORVANE_CLIENT_API zorvane_status
zorvane_client_request_reply(zorvane_client* client, int type, const char* path,
                             const char* expected_hash, zorvane_reply** out);

/* Frees a reply. NULL is ignored. */
ZORVANE_CLIENT_API void zorvane_reply_free(zorvane_reply* reply);

/* The reply's members. Strings belong to the reply and live as long as it;
   a member the reply lacks reads as "" or 0, and a NULL reply as a reply
   without members. None of these changes zorvane_last_error. */
/* "PONG", "STATUS", "CORE_STATUS", "OK", "BUSY", "ERROR", ... */
ZORVANE_CLIENT_API const char* zorvane_reply_type(const zorvane_reply* reply);
/* STATUS and CORE_STATUS: the version the Core recorded for its Command. */
ZORVANE_CLIENT_API const char* zorvane_reply_version(
    const zorvane_reply* reply);
/* ERROR: why the request was refused. */
ZORVANE_CLIENT_API const char* zorvane_reply_error(const zorvane_reply* reply);
/* The reply's "epoch" member. */
ZORVANE_CLIENT_API long zorvane_reply_epoch(const zorvane_reply* reply);

/* CORE_STATUS: 1 when the reply tells of the Core and its Command (its
   "core" and "command" members), 0 otherwise; the accessors below then
   read 0, "" and 0. */
ZORVANE_CLIENT_API int zorvane_reply_has_core_status(
    const zorvane_reply* reply);
ZORVANE_CLIENT_API long zorvane_reply_core_pid(const zorvane_reply* reply);
ZORVANE_CLIENT_API long zorvane_reply_core_epoch(const zorvane_reply* reply);
/* "IDLE", "SWAPPING", "GRACE_WINDOW" or "HANDOFF". */
ZORVANE_CLIENT_API const char* zorvane_reply_core_state(
    const zorvane_reply* reply);
ZORVANE_CLIENT_API long zorvane_reply_crash_count(const zorvane_reply* reply);
/* 1 while the distress flag is raised. */
ZORVANE_CLIENT_API int zorvane_reply_distress(const zorvane_reply* reply);
/* 1 once restarts stopped after the crash limit. */
ZORVANE_CLIENT_API int zorvane_reply_gave_up(const zorvane_reply* reply);
/* 0 when no Command runs. */
ZORVANE_CLIENT_API long zorvane_reply_command_pid(const zorvane_reply* reply);
ZORVANE_CLIENT_API long zorvane_reply_command_uptime_s(
    const zorvane_reply* reply);
/* 1 and the exit code of the Command that ended last in this run of the
   Core in *code (code may be NULL), or 0 when none has ended. */
ZORVANE_CLIENT_API int zorvane_reply_last_exit_code(const zorvane_reply* reply,
                                                    long* code);

/* The newest update's record in a CORE_STATUS reply ("last_update"): 1 when
   the reply has one, 0 otherwise (then the accessors below give 0 and ""). */
ZORVANE_CLIENT_API int zorvane_reply_has_last_update(
    const zorvane_reply* reply);
ZORVANE_CLIENT_API long zorvane_reply_last_update_id(
    const zorvane_reply* reply);
/* "command" or "core". */
ZORVANE_CLIENT_API const char* zorvane_reply_last_update_kind(
    const zorvane_reply* reply);
/* "pending", "kept", "rolled_back", "failed", "refused" or "interrupted". */
ZORVANE_CLIENT_API const char* zorvane_reply_last_update_outcome(
    const zorvane_reply* reply);
ZORVANE_CLIENT_API const char* zorvane_reply_last_update_path(
    const zorvane_reply* reply);
ZORVANE_CLIENT_API const char* zorvane_reply_last_update_from_version(
    const zorvane_reply* reply);
ZORVANE_CLIENT_API const char* zorvane_reply_last_update_to_version(
    const zorvane_reply* reply);
/* Why it was refused, rolled back, failed or interrupted; "" otherwise. */
ZORVANE_CLIENT_API const char* zorvane_reply_last_update_reason(
    const zorvane_reply* reply);

/* What the calling thread's latest call of this library that returns a
   status (or zorvane_client_is_connected) ended with: the error's text
   after a failure, "" after a success. Valid until the thread's
   next call; never NULL. (From Go, lock the goroutine to its thread around
   the call and this one.) */
ZORVANE_CLIENT_API const char* zorvane_last_error(void);

/* The name of a zorvane_status, e.g. "ZORVANE_ERR_NOT_FOUND"; never NULL
   (an int, as above). */
ZORVANE_CLIENT_API const char* zorvane_status_name(int status);

#ifdef __cplusplus
}
#endif

#endif /* ZORVANE_CLIENT_ZORVANE_CLIENT_H_ */
