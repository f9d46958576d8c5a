// libpq, loaded when the first PostgreSQL connection is made instead of at process start. Linking it
// brings its whole dependency chain into every start of the daemon (Kerberos, LDAP, SASL, GnuTLS,
// p11-kit and more: two dozen libraries whose loading and constructors cost tens of milliseconds
// and several megabytes of resident memory), while most daemons never talk to PostgreSQL.
//
// The functions below stand in for libpq's own: same names and signatures (checked against
// libpq-fe.h), forwarding to the library's functions once it is loaded. They have hidden
// visibility, so they never interpose on libpq's internal calls. When libpq cannot be loaded the
// reason is logged once and every call fails as libpq itself fails without memory: a null
// connection, a bad status, an empty message.
//
// The non-blocking cancel of libpq 17 and later is resolved too, when the library has it (see
// pg_cancel.h); its absence is no failure.
#pragma GCC visibility push(hidden)
#include <libpq-fe.h>
#pragma GCC visibility pop

#include <dlfcn.h>

#include "lib/sql/pg_cancel.h"

#include <string>

#include "lib/base/log.h"

namespace {

struct Libpq {
  void* handle = nullptr;
  decltype(&::PQconnectStart) PQconnectStart = nullptr;
  decltype(&::PQconnectPoll) PQconnectPoll = nullptr;
  decltype(&::PQstatus) PQstatus = nullptr;
  decltype(&::PQfinish) PQfinish = nullptr;
  decltype(&::PQerrorMessage) PQerrorMessage = nullptr;
  decltype(&::PQsocket) PQsocket = nullptr;
  decltype(&::PQsetnonblocking) PQsetnonblocking = nullptr;
  decltype(&::PQsetNoticeProcessor) PQsetNoticeProcessor = nullptr;
  decltype(&::PQsendQueryParams) PQsendQueryParams = nullptr;
  decltype(&::PQsendPrepare) PQsendPrepare = nullptr;
  decltype(&::PQsendQueryPrepared) PQsendQueryPrepared = nullptr;
  decltype(&::PQenterPipelineMode) PQenterPipelineMode = nullptr;
  decltype(&::PQexitPipelineMode) PQexitPipelineMode = nullptr;
  decltype(&::PQpipelineSync) PQpipelineSync = nullptr;
  decltype(&::PQflush) PQflush = nullptr;
  decltype(&::PQconsumeInput) PQconsumeInput = nullptr;
  decltype(&::PQisBusy) PQisBusy = nullptr;
  decltype(&::PQgetResult) PQgetResult = nullptr;
  decltype(&::PQresultStatus) PQresultStatus = nullptr;
  decltype(&::PQresultErrorMessage) PQresultErrorMessage = nullptr;
  decltype(&::PQresultErrorField) PQresultErrorField = nullptr;
  decltype(&::PQntuples) PQntuples = nullptr;
  decltype(&::PQnfields) PQnfields = nullptr;
  decltype(&::PQfname) PQfname = nullptr;
  decltype(&::PQftype) PQftype = nullptr;
  decltype(&::PQgetvalue) PQgetvalue = nullptr;
  decltype(&::PQgetlength) PQgetlength = nullptr;
  decltype(&::PQgetisnull) PQgetisnull = nullptr;
  decltype(&::PQcmdTuples) PQcmdTuples = nullptr;
  decltype(&::PQclear) PQclear = nullptr;
  decltype(&::PQgetCancel) PQgetCancel = nullptr;
  decltype(&::PQfreeCancel) PQfreeCancel = nullptr;
  decltype(&::PQbackendPID) PQbackendPID = nullptr;
  decltype(&::PQtransactionStatus) PQtransactionStatus = nullptr;
  decltype(&::PQlibVersion) PQlibVersion = nullptr;
  torvane::sql::PgCancelFunctions cancel;  // all set, or none
  bool has_cancel = false;
};

// Resolves a function that the library may lack; false when it does.
template <typename Fn>
bool ResolveOptional(const Libpq& lib, const char* name, Fn& fn) {
  if (lib.handle == nullptr) return false;
  fn = reinterpret_cast<Fn>(::dlsym(lib.handle, name));
  return fn != nullptr;
}

template <typename Fn>
void Resolve(Libpq& lib, const char* name, Fn& fn) {
  if (lib.handle == nullptr) return;
  fn = reinterpret_cast<Fn>(::dlsym(lib.handle, name));
  if (fn == nullptr) {
    torvane::base::Logf("sql: libpq has no {}, so PostgreSQL cannot be used", name);
    lib.handle = nullptr;
  }
}

Libpq Load() {
  Libpq lib;
  lib.handle = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
  if (lib.handle == nullptr) {
    const char* why = ::dlerror();
    torvane::base::Logf("sql: loading libpq.so.5 failed, so PostgreSQL cannot be used: {}", why ? why : "unknown error");
    return lib;
  }
    Resolve(lib, "PQconnectStart", lib.PQconnectStart);
    Resolve(lib, "PQconnectPoll", lib.PQconnectPoll);
    Resolve(lib, "PQstatus", lib.PQstatus);
    Resolve(lib, "PQfinish", lib.PQfinish);
    Resolve(lib, "PQerrorMessage", lib.PQerrorMessage);
    Resolve(lib, "PQsocket", lib.PQsocket);
    Resolve(lib, "PQsetnonblocking", lib.PQsetnonblocking);
    Resolve(lib, "PQsetNoticeProcessor", lib.PQsetNoticeProcessor);
    Resolve(lib, "PQsendQueryParams", lib.PQsendQueryParams);
    Resolve(lib, "PQsendPrepare", lib.PQsendPrepare);
    Resolve(lib, "PQsendQueryPrepared", lib.PQsendQueryPrepared);
    Resolve(lib, "PQenterPipelineMode", lib.PQenterPipelineMode);
    Resolve(lib, "PQexitPipelineMode", lib.PQexitPipelineMode);
    Resolve(lib, "PQpipelineSync", lib.PQpipelineSync);
    Resolve(lib, "PQflush", lib.PQflush);
    Resolve(lib, "PQconsumeInput", lib.PQconsumeInput);
    Resolve(lib, "PQisBusy", lib.PQisBusy);
    Resolve(lib, "PQgetResult", lib.PQgetResult);
    Resolve(lib, "PQresultStatus", lib.PQresultStatus);
    Resolve(lib, "PQresultErrorMessage", lib.PQresultErrorMessage);
    Resolve(lib, "PQresultErrorField", lib.PQresultErrorField);
    Resolve(lib, "PQntuples", lib.PQntuples);
    Resolve(lib, "PQnfields", lib.PQnfields);
    Resolve(lib, "PQfname", lib.PQfname);
    Resolve(lib, "PQftype", lib.PQftype);
    Resolve(lib, "PQgetvalue", lib.PQgetvalue);
    Resolve(lib, "PQgetlength", lib.PQgetlength);
    Resolve(lib, "PQgetisnull", lib.PQgetisnull);
    Resolve(lib, "PQcmdTuples", lib.PQcmdTuples);
    Resolve(lib, "PQclear", lib.PQclear);
    Resolve(lib, "PQgetCancel", lib.PQgetCancel);
    Resolve(lib, "PQfreeCancel", lib.PQfreeCancel);
    Resolve(lib, "PQbackendPID", lib.PQbackendPID);
    Resolve(lib, "PQtransactionStatus", lib.PQtransactionStatus);
    Resolve(lib, "PQlibVersion", lib.PQlibVersion);
  torvane::sql::PgCancelFunctions& c = lib.cancel;
  lib.has_cancel = ResolveOptional(lib, "PQcancelCreate", c.PQcancelCreate) &&
                   ResolveOptional(lib, "PQcancelStart", c.PQcancelStart) &&
                   ResolveOptional(lib, "PQcancelPoll", c.PQcancelPoll) &&
                   ResolveOptional(lib, "PQcancelStatus", c.PQcancelStatus) &&
                   ResolveOptional(lib, "PQcancelSocket", c.PQcancelSocket) &&
                   ResolveOptional(lib, "PQcancelErrorMessage", c.PQcancelErrorMessage) &&
                   ResolveOptional(lib, "PQcancelFinish", c.PQcancelFinish);
  return lib;
}

// The library, or nullptr when it could not be loaded. Loaded once, by the first caller.
const Libpq* Loaded() {
  static const Libpq lib = Load();
  return lib.handle != nullptr ? &lib : nullptr;
}

}  // namespace

const torvane::sql::PgCancelFunctions* torvane::sql::NonBlockingCancel() {
  const Libpq* l = Loaded();
  return l != nullptr && l->has_cancel ? &l->cancel : nullptr;
}

extern "C" {

PGconn* PQconnectStart(const char* conninfo) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQconnectStart(conninfo) : nullptr;
}

PostgresPollingStatusType PQconnectPoll(PGconn* conn) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQconnectPoll(conn) : PGRES_POLLING_FAILED;
}

ConnStatusType PQstatus(const PGconn* conn) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQstatus(conn) : CONNECTION_BAD;
}

void PQfinish(PGconn* conn) {
  if (const Libpq* l = Loaded()) l->PQfinish(conn);
}

char* PQerrorMessage(const PGconn* conn) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQerrorMessage(conn) : const_cast<char*>("");
}

int PQsocket(const PGconn* conn) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQsocket(conn) : -1;
}

int PQsetnonblocking(PGconn* conn, int arg) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQsetnonblocking(conn, arg) : -1;
}

PQnoticeProcessor PQsetNoticeProcessor(PGconn* conn, PQnoticeProcessor proc, void* arg) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQsetNoticeProcessor(conn, proc, arg) : nullptr;
}

int PQsendQueryParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes, const char* const* paramValues, const int* paramLengths, const int* paramFormats, int resultFormat) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQsendQueryParams(conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats, resultFormat) : 0;
}

int PQsendPrepare(PGconn* conn, const char* stmtName, const char* query, int nParams, const Oid* paramTypes) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQsendPrepare(conn, stmtName, query, nParams, paramTypes) : 0;
}

int PQsendQueryPrepared(PGconn* conn, const char* stmtName, int nParams, const char* const* paramValues, const int* paramLengths, const int* paramFormats, int resultFormat) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQsendQueryPrepared(conn, stmtName, nParams, paramValues, paramLengths, paramFormats, resultFormat) : 0;
}

int PQenterPipelineMode(PGconn* conn) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQenterPipelineMode(conn) : 0;
}

int PQexitPipelineMode(PGconn* conn) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQexitPipelineMode(conn) : 0;
}

int PQpipelineSync(PGconn* conn) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQpipelineSync(conn) : 0;
}

int PQflush(PGconn* conn) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQflush(conn) : -1;
}

int PQconsumeInput(PGconn* conn) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQconsumeInput(conn) : 0;
}

int PQisBusy(PGconn* conn) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQisBusy(conn) : 0;
}

PGresult* PQgetResult(PGconn* conn) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQgetResult(conn) : nullptr;
}

ExecStatusType PQresultStatus(const PGresult* res) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQresultStatus(res) : PGRES_FATAL_ERROR;
}

char* PQresultErrorMessage(const PGresult* res) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQresultErrorMessage(res) : const_cast<char*>("");
}

char* PQresultErrorField(const PGresult* res, int fieldcode) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQresultErrorField(res, fieldcode) : nullptr;
}

int PQntuples(const PGresult* res) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQntuples(res) : 0;
}

int PQnfields(const PGresult* res) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQnfields(res) : 0;
}

char* PQfname(const PGresult* res, int field_num) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQfname(res, field_num) : nullptr;
}

Oid PQftype(const PGresult* res, int field_num) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQftype(res, field_num) : 0;
}

char* PQgetvalue(const PGresult* res, int tup_num, int field_num) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQgetvalue(res, tup_num, field_num) : nullptr;
}

int PQgetlength(const PGresult* res, int tup_num, int field_num) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQgetlength(res, tup_num, field_num) : 0;
}

int PQgetisnull(const PGresult* res, int tup_num, int field_num) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQgetisnull(res, tup_num, field_num) : 1;
}

char* PQcmdTuples(PGresult* res) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQcmdTuples(res) : const_cast<char*>("");
}

void PQclear(PGresult* res) {
  if (const Libpq* l = Loaded()) l->PQclear(res);
}

PGcancel* PQgetCancel(PGconn* conn) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQgetCancel(conn) : nullptr;
}

void PQfreeCancel(PGcancel* cancel) {
  if (const Libpq* l = Loaded()) l->PQfreeCancel(cancel);
}

int PQbackendPID(const PGconn* conn) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQbackendPID(conn) : 0;
}

PGTransactionStatusType PQtransactionStatus(const PGconn* conn) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQtransactionStatus(conn) : PQTRANS_UNKNOWN;
}

int PQlibVersion(void) {
  const Libpq* l = Loaded();
  return l != nullptr ? l->PQlibVersion() : 0;
}

}  // extern "C"
