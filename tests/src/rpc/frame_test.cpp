// The frame of the RPC service: error mapping, the kind check of object references and the
// read-only guard with its fail-closed answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/threads.h"
#include "lib/connect/code.h"
#include "src/kube/apierr/apierr.h"
#include "src/rpc/frame.h"
#include "tests/lib/base/temp_dir.h"

namespace torvane::rpc {
namespace {

using connect::Code;

// connErr looks for a status code first, at whatever depth the error is wrapped. A refused thread
// start is recognised by its tag, and an error with neither becomes kInternal. The table covers
// bare status errors, and the three errors after it cover wrapping and the two cases without a
// status of their own.
TEST(ConnErr, StatusCodesMapToConnectCodes) {
  struct Case {
    int status;
    Code want;
  };
  // 405 and 410 come out as kInternal just as 500 does, while 502, 503 and 504 share kUnavailable,
  // so the code alone doesn't give back the status.
  const std::vector<Case> cases = {
      {400, Code::kInvalidArgument}, {401, Code::kUnauthenticated},    {403, Code::kPermissionDenied},
      {404, Code::kNotFound},        {405, Code::kInternal},           {409, Code::kAborted},
      {410, Code::kInternal},        {412, Code::kFailedPrecondition}, {429, Code::kResourceExhausted},
      {499, Code::kCanceled},        {500, Code::kInternal},           {502, Code::kUnavailable},
      {503, Code::kUnavailable},     {504, Code::kUnavailable},
  };
  for (const auto& tc : cases) {
    base::Error err = connErr(apierr::New(tc.status, "why"));
    EXPECT_EQ(connect::CodeOf(err), tc.want) << tc.status;
    EXPECT_EQ(connect::WireMessage(err), "why") << tc.status;
    // The mapped error still carries its HTTP status: a 410 reads as kInternal to a connect
    // client, yet HTTPStatus answers 410.
    EXPECT_EQ(apierr::HTTPStatus(err), tc.status) << tc.status;
  }
  // A wrapped status-coded error shows its own message only.
  base::Error wrapped =
      connErr(base::Wrap("install \"p\": applying ConfigMap \"a\"", apierr::New(409, "field conflict")));
  // The 409 sits beneath the "install" wrap, so kAborted shows that the lookup goes through
  // wrapping rather than only at the outermost error.
  EXPECT_EQ(connect::CodeOf(wrapped), Code::kAborted);
  EXPECT_EQ(connect::WireMessage(wrapped), "field conflict");
  // A thread the process refused to start, at any depth: unavailable with the refusal's own text, so
  // the client may try again.
  base::Error refused = connErr(base::Wrap("Ping", base::ThreadRefusedError("Resource temporarily unavailable")));
  EXPECT_EQ(connect::CodeOf(refused), Code::kUnavailable);
  EXPECT_EQ(connect::WireMessage(refused), "cannot start a thread: Resource temporarily unavailable");
  // The tag survives the mapping, which lets a caller tell this refusal from a 502, 503 or 504
  // that is kUnavailable too.
  EXPECT_TRUE(refused.Is(base::kThreadRefusedTag));
  EXPECT_EQ(apierr::HTTPStatus(refused), 503);
  // Without one: internal with the whole text.
  base::Error plain = connErr(base::Wrap("install \"p\"", base::Error("connection reset")));
  EXPECT_EQ(connect::CodeOf(plain), Code::kInternal);
  // The wrap's prefix stays here, unlike in the 409 case, because no inner status error supplies a
  // message of its own.
  EXPECT_EQ(connect::WireMessage(plain), "install \"p\": connection reset");
}

// The kind's form matters only while generic is set; with the flag off even "anything at all"
// passes.
TEST(CheckRefKind, GenericKeysMustBeResourceKeys) {
  struct Case {
    std::string kind;
    bool generic;
    std::string refusal;  // "" when accepted
  };
  // "pods" and "Widget" both lack a slash but are refused with different texts, since a core kind
  // id is told apart from a malformed key. "v1/pods" passes with two parts, as a core group has no
  // group name.
  const std::vector<Case> cases = {
      {"pods", true,
       "ref.generic is set but kind \"pods\" is a core kind id, not a group/version/resource — one of the two is "
       "wrong, and guessing which would resolve this call against an object the caller did not name"},
      {"Widget", true,
       "ref.generic is set but kind \"Widget\" is not a group/version/resource key (want group/version/resource, or "
       "version/resource for a core group)"},
      {"apps/v1/deployments", true, ""},
      {"v1/pods", true, ""},
      {"pods", false, ""},
      {"anything at all", false, ""},
  };
  for (const auto& tc : cases) {
    v1::ObjectRef ref;
    ref.set_kind(tc.kind);
    ref.set_generic(tc.generic);
    auto st = checkRefKind(&ref);
    if (tc.refusal.empty()) {
      EXPECT_TRUE(st) << tc.kind;
      // An accepted ref has no error, so the checks on st.error() below must be skipped.
      continue;
    }
    ASSERT_FALSE(st) << tc.kind;
    EXPECT_EQ(connect::CodeOf(st.error()), Code::kInvalidArgument);
    EXPECT_EQ(connect::WireMessage(st.error()), tc.refusal);
  }
  // A null ref is accepted, so success doesn't prove that a ref was given.
  EXPECT_TRUE(checkRefKind(nullptr));
}

// A setting that is absent, empty or null locks nothing, but one that is present and can't be read
// as a list of strings locks the named context. An empty context name is never read-only here.
TEST(ReadOnlyGuard, FailsClosed) {
  auto ctx = base::Context::Background();
  struct Case {
    std::string name;
    std::optional<std::string> setting;  // nullopt: left unset
    std::string context;
    bool want;
  };
  const std::vector<Case> cases = {
      {"listed", R"(["prod","stage"])", "prod", true},
      {"case matters", R"(["prod"])", "Prod", false},
      {"not listed", R"(["prod"])", "dev", false},
      {"unset", std::nullopt, "prod", false},
      {"empty", "", "prod", false},
      {"empty list", "[]", "prod", false},
      {"null is the empty list", "null", "prod", false},
      {"null with blanks", " null ", "prod", false},
      {"not JSON", "prod", "prod", true},
      {"not a list", R"({"prod":true})", "prod", true},
      {"not all strings", R"(["dev", 1])", "dev", true},
      {"no context name", R"(["prod"])", "", false},
  };
  for (const auto& tc : cases) {
    // Each case gets its own store, so the unset case can't see a setting left by an earlier row.
    auto st = store::NewMemory();
    if (tc.setting) {
      ASSERT_TRUE(st->SetSetting({}, kReadOnlyClustersKey, *tc.setting));
    }
    ReadOnlyGuard guard(st);
    EXPECT_EQ(guard.ReadOnly(ctx, tc.context), tc.want) << tc.name;
    // GuardWrite must succeed exactly when ReadOnly answers false.
    EXPECT_EQ(guard.GuardWrite(ctx, tc.context).has_value(), !tc.want) << tc.name;
  }
  // With no store there is no setting to consult, so any doubt counts as read-only, except for the
  // empty name.
  ReadOnlyGuard none(nullptr);
  EXPECT_TRUE(none.ReadOnly(ctx, "dev"));
  EXPECT_FALSE(none.ReadOnly(ctx, ""));

  // A store that cannot be read refuses every named context.
  base::testing::TempDir dir;
  auto closed = store::Open("sqlite:" + dir.File("db.sqlite"));
  ASSERT_TRUE(closed) << closed.error().Message();
  // Closing the store while keeping its handle makes the guard's later read fail, which stands for
  // a database that stops answering.
  ASSERT_TRUE((*closed)->Close());
  ReadOnlyGuard broken(*closed);
  EXPECT_TRUE(broken.ReadOnly(ctx, "dev"));
  auto refused = broken.GuardWrite(ctx, "dev");
  ASSERT_FALSE(refused);
  // The caller gets the ordinary read-only refusal, kPermissionDenied with status 403, and not the
  // store's own error.
  EXPECT_EQ(connect::CodeOf(refused.error()), Code::kPermissionDenied);
  EXPECT_EQ(connect::WireMessage(refused.error()),
            "\"dev\" is marked read-only in Settings — no changes will be made from Torvane. Clear the read-only flag "
            "for this context if you meant to do this");
  EXPECT_EQ(apierr::HTTPStatus(refused.error()), 403);
}

}  // namespace
}  // namespace torvane::rpc
