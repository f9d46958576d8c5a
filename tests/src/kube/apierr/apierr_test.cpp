#include "src/kube/apierr/apierr.h"

#include <gtest/gtest.h>

#include "lib/k8s/client/errors.h"

namespace torvane::apierr {
namespace {

// What the Kubernetes client returns for a Status answer.
base::Error K8sStatus(int code, std::string message, std::string reason) {
  return base::Error(code, std::move(message)).WithTag(std::string(base::kK8sStatusTag)).WithReason(std::move(reason));
}

TEST(FromK8s, KeepsTheServersCodeAndMessageThroughWrapping) {
  struct Case {
    const char* name;
    base::Error in;
    int code;
    std::string message;
  } cases[] = {
      {"not found", K8sStatus(404, R"(pods "web-1" not found)", "NotFound"), 404, R"(pods "web-1" not found)"},
      {"not found wrapped twice",
       base::Wrap("scale", base::Wrap("get deployment", K8sStatus(404, R"(deployments.apps "api" not found)", "NotFound"))),
       404, R"(deployments.apps "api" not found)"},
      {"forbidden",
       base::Wrapf(K8sStatus(403, R"(pods is forbidden: User "dev" cannot list resource "pods")", "Forbidden"),
                   "list pods: {}", R"(pods is forbidden: User "dev" cannot list resource "pods")"),
       403, R"(pods is forbidden: User "dev" cannot list resource "pods")"},
      {"conflict", K8sStatus(409, "the object has been modified", "Conflict"), 409, "the object has been modified"},
      {"invalid", K8sStatus(422, R"(Deployment.apps "x" is invalid: spec.replicas: Invalid value: -1)", "Invalid"), 422,
       R"(Deployment.apps "x" is invalid: spec.replicas: Invalid value: -1)"},
      {"too many requests", K8sStatus(429, "too many requests", "TooManyRequests"), 429, "too many requests"},
      {"timeout", base::Wrap("watch", K8sStatus(504, "Timeout: request did not complete", "Timeout")), 504,
       "Timeout: request did not complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error got = FromK8s(c.in);
    EXPECT_EQ(got.Message(), c.message);
    EXPECT_EQ(got.Code(), c.code);
    ASSERT_NE(As(got), nullptr);
    EXPECT_EQ(HTTPStatus(got), c.code);
    EXPECT_EQ(got.Cause(), nullptr);  // a new error: the outer text is gone
  }
}

TEST(FromK8s, LeavesOtherErrorsAlone) {
  const base::Error conn = base::Wrap("list pods", base::Error("dial tcp 127.0.0.1:6443: connect: connection refused"));
  const base::Error got = FromK8s(conn);
  EXPECT_EQ(got.Message(), conn.Message());
  EXPECT_EQ(got.Cause(), conn.Cause());  // the very same chain
  EXPECT_EQ(As(got), nullptr);
  EXPECT_EQ(HTTPStatus(got), 500);

  const base::Error coded = base::Wrap("resolve", New(400, R"(malformed gvr "x")"));
  EXPECT_EQ(FromK8s(coded).Message(), coded.Message());
  EXPECT_EQ(HTTPStatus(FromK8s(coded)), 400);

  EXPECT_TRUE(FromK8s(base::Ok()).has_value());
  const base::Result<int> ok = 7;
  EXPECT_EQ(FromK8s(ok).value(), 7);
  const base::Result<int> bad = base::Fail(K8sStatus(404, "gone", "NotFound"));
  EXPECT_EQ(FromK8s(bad).error().Message(), "gone");
}

TEST(New, TextIsTheMessageAloneAndTheCodeSurvivesWrapping) {
  const base::Error e = New(409, "scale already in progress");
  EXPECT_EQ(e.Message(), "scale already in progress");
  EXPECT_EQ(fmt::format("{}", e), "scale already in progress");
  EXPECT_EQ(e.Code(), 409);
  const base::Error wrapped = base::Wrap("rpc: scale", base::Wrap("cluster", e));
  EXPECT_EQ(wrapped.Message(), "rpc: scale: cluster: scale already in progress");
  ASSERT_NE(As(wrapped), nullptr);
  EXPECT_EQ(As(wrapped)->Message(), "scale already in progress");
  EXPECT_EQ(HTTPStatus(wrapped), 409);
  EXPECT_EQ(wrapped.Code(), 409);
}

// A request the Kubernetes client refused to send (a bad resource key, name or port) is the caller's
// mistake: it answers 400 through any wrapping, not 500; a status-coded error around it decides.
TEST(As, FindsTheClientsOwnRefusals) {
  const base::Error refused = base::Error(400, "invalid resource \"pods?\"").WithTag(std::string(k8s::kInvalidRequestTag));
  const base::Error wrapped = base::Wrap("yaml view", refused);
  ASSERT_NE(As(wrapped), nullptr);
  EXPECT_EQ(As(wrapped)->Message(), "invalid resource \"pods?\"");
  EXPECT_EQ(HTTPStatus(wrapped), 400);
  EXPECT_EQ(HTTPStatus(base::Wrap("x", New(503, "busy").WithCause(refused))), 503);
  EXPECT_EQ(HTTPStatus(base::Error(400, "untagged")), 500);
}

}  // namespace
}  // namespace torvane::apierr
