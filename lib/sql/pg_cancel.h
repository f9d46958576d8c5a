// Internal to lib/sql: how a PostgreSQL statement is canceled with the libpq the process loaded.
//
// libpq 17 and later have a non-blocking cancel (PQcancelCreate, PQcancelStart, PQcancelPoll, ...),
// which is used wherever it exists. Older libraries have only PQcancel, which waits for the server
// with no limit; for them the cancel request is sent by this layer, from the backend's key as it
// stands in libpq's private PGcancel record. That record's layout belongs to libpq and changes
// between versions (libpq 18 moved the key), so it is read only for the versions whose layout is
// known; with any other library a statement that must be ended is ended by dropping its connection.
//
// The header this layer is built against may predate libpq 17, so the functions of the
// non-blocking cancel are declared here, as libpq 17's libpq-fe.h declares them, over an opaque
// type of our own, and resolved from the loaded library when it has them.
#pragma once

#include <libpq-fe.h>

namespace torvane::sql {

// libpq's PGcancelConn, never looked into.
struct PgCancelConn;

// The non-blocking cancel of libpq 17 and later.
struct PgCancelFunctions {
  PgCancelConn* (*PQcancelCreate)(PGconn* conn) = nullptr;
  int (*PQcancelStart)(PgCancelConn* cancel_conn) = nullptr;
  PostgresPollingStatusType (*PQcancelPoll)(PgCancelConn* cancel_conn) = nullptr;
  ConnStatusType (*PQcancelStatus)(const PgCancelConn* cancel_conn) = nullptr;
  int (*PQcancelSocket)(const PgCancelConn* cancel_conn) = nullptr;
  char* (*PQcancelErrorMessage)(const PgCancelConn* cancel_conn) = nullptr;
  void (*PQcancelFinish)(PgCancelConn* cancel_conn) = nullptr;
};

// The non-blocking cancel of the loaded libpq; nullptr when the library lacks any of its functions
// (older than 17) or could not be loaded. Loads libpq when it is not loaded yet.
const PgCancelFunctions* NonBlockingCancel();

enum class CancelMethod {
  kNonBlocking,    // PQcancelCreate and the rest
  kPrivateRecord,  // our own cancel request, with the key read from libpq's PGcancel
  kDrop,           // no cancel: the connection is closed, which ends the session and its statement
};

// The method for the libpq of version `lib_version` (as PQlibVersion gives it: 150013 is 15.13,
// 90624 is 9.6.24, 0 unknown), which has the non-blocking cancel or not.
CancelMethod ChooseCancelMethod(int lib_version, bool has_non_blocking_cancel);

}  // namespace torvane::sql
