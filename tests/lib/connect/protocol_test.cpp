// The wire protocols end to end through the generated routing, without sockets: routing answers,
// Connect unary and streaming, gRPC-Web and gRPC framing, codecs, compression, deadlines and bad
// input.
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/lib/connect/fake_writer.h"
#include "tests/lib/connect/test_service.h"

namespace torvane::connect::testing {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kPing = "/torvane.v1.TorvaneService/Ping";
constexpr std::string_view kEvents = "/torvane.v1.TorvaneService/Events";

std::shared_ptr<ServiceHandler> NewTestHandler(Options options = {}) {
  return v1::NewTorvaneServiceHandler(std::make_shared<TestService>(), std::move(options));
}

std::string PingBytes(std::string ctx) {
  v1::PingRequest r;
  r.set_ctx(std::move(ctx));
  return r.SerializeAsString();
}

boost::json::value Json(std::string_view s) { return boost::json::parse(s); }

TEST(Routing, GeneratesEveryMethodInDeclarationOrder) {
  auto h = NewTestHandler();
  const auto* service = v1::PingRequest::descriptor()->file()->FindServiceByName("TorvaneService");
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(h->Procedures().size(), 52u);
  ASSERT_EQ(service->method_count(), 52);
  EXPECT_EQ(h->Prefix(), "/torvane.v1.TorvaneService/");
  std::vector<std::string> streams;
  for (int i = 0; i < service->method_count(); ++i) {
    const Procedure& p = h->Procedures()[static_cast<std::size_t>(i)];
    EXPECT_EQ(p.method, service->method(i));
    EXPECT_EQ(p.path, "/torvane.v1.TorvaneService/" + service->method(i)->name());
    EXPECT_EQ(p.request_prototype->GetDescriptor(), service->method(i)->input_type());
    if (p.type == StreamType::kServerStream) streams.push_back(service->method(i)->name());
  }
  EXPECT_THAT(streams, ::testing::ElementsAre("Events", "ExplainStream", "Chat"));
  EXPECT_EQ(h->Procedures()[3].method->name(), "Ping");
  EXPECT_EQ(h->Procedures()[51].method->name(), "Shutdown");
}

TEST(Routing, AnswersWhatNoProcedureServes) {
  auto h = NewTestHandler();
  struct Case {
    std::string method;
    std::string path;
    std::string content_type;
    int status;
    std::string header;
    std::string header_value;
  };
  const std::string accept_unary =
      "application/grpc, application/grpc+json, application/grpc+json; charset=utf-8, application/grpc+proto, "
      "application/grpc-web, application/grpc-web+json, application/grpc-web+json; charset=utf-8, "
      "application/grpc-web+proto, application/json, application/json; charset=utf-8, application/proto";
  const std::vector<Case> cases = {
      {"POST", "/torvane.v1.TorvaneService/", "application/proto", 404, "", ""},
      {"POST", "/torvane.v1.TorvaneService/ping", "application/proto", 404, "", ""},
      {"POST", "/torvane.v1.TorvaneService/Ping/", "application/proto", 404, "", ""},
      {"POST", "/torvane.v1.TorvaneService/NoSuchMethod", "application/proto", 404, "", ""},
      {"GET", std::string(kPing), "application/proto", 405, "Allow", "POST"},
      {"PUT", std::string(kPing), "application/json", 405, "Allow", "POST"},
      {"POST", std::string(kPing), "text/plain", 415, "Accept-Post", accept_unary},
      {"POST", std::string(kPing), "", 415, "Accept-Post", accept_unary},
      // Streaming content types belong to streaming procedures only.
      {"POST", std::string(kPing), "application/connect+proto", 415, "Accept-Post", accept_unary},
      {"POST", std::string(kEvents), "application/proto", 415, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.content_type);
    auto w = Serve(*h, {c.method, c.path, {{"Content-Type", c.content_type}}, PingBytes("a")});
    EXPECT_EQ(w.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found\n");
    }
    if (!c.header.empty()) {
      EXPECT_EQ(w.headers.Get(c.header), c.header_value);
    }
  }
  auto w = Serve(*h, {"POST", std::string(kEvents), {{"Content-Type", "text/plain"}}, ""});
  EXPECT_THAT(std::string(w.headers.Get("Accept-Post")), HasSubstr("application/connect+proto"));
  EXPECT_THAT(std::string(w.headers.Get("Accept-Post")), ::testing::Not(HasSubstr("application/proto")));
}

TEST(ConnectUnary, ServesPingInBothCodecs) {
  auto h = NewTestHandler();
  struct Case {
    std::string content_type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"application/proto", PingBytes("prod")},
      {"application/json", R"({"ctx":"prod"})"},
      {"Application/JSON; Charset=UTF-8", R"({"ctx":"prod"})"},
      // Unknown fields from a newer client are ignored in both codecs.
      {"application/json", R"({"ctx":"prod","fromTheFuture":{"a":[1,2]}})"},
      {"application/proto", PingBytes("prod") + std::string("\xa8\x06\x01", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.body);
    auto w = Serve(*h, {"POST", std::string(kPing), {{"Content-Type", c.content_type}}, c.body});
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.headers.Get("x-test-header"), "pong");
    v1::PingResponse resp;
    if (c.content_type == "application/proto") {
      EXPECT_EQ(w.headers.Get("Content-Type"), "application/proto");
      ASSERT_TRUE(resp.ParseFromString(w.body));
    } else {
      EXPECT_EQ(Json(w.body), Json(R"({"ok":true,"version":"test","server":"prod"})"));
      continue;
    }
    EXPECT_TRUE(resp.ok());
    EXPECT_EQ(resp.server(), "prod");
  }
}

TEST(ConnectUnary, DefaultsTravelAsEmptyBodies) {
  auto h = NewTestHandler();
  // An empty binary body is a request with every field at its default; the JSON codec refuses a
  // zero-length body but accepts {}.
  auto w = Serve(*h, {"POST", std::string(kPing), {{"Content-Type", "application/proto"}}, ""});
  EXPECT_EQ(w.status, 200);
  w = Serve(*h, {"POST", std::string(kPing), {{"Content-Type", "application/json"}}, "{}"});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(Json(w.body), Json(R"({"ok":true,"version":"test"})"));
  w = Serve(*h, {"POST", std::string(kPing), {{"Content-Type", "application/json"}}, ""});
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(Json(w.body),
            Json(R"({"code":"invalid_argument","message":"zero-length payload is not a valid JSON object"})"));
}

TEST(ConnectUnary, ErrorsCarryCodeStatusAndMessage) {
  auto h = NewTestHandler();
  struct Case {
    std::string ctx;
    int status;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"fail:not_found:context \"x\" not found", 404, R"({"code":"not_found","message":"context \"x\" not found"})"},
      {"fail:invalid_argument:bad", 400, R"({"code":"invalid_argument","message":"bad"})"},
      {"fail:permission_denied:read-only", 403, R"({"code":"permission_denied","message":"read-only"})"},
      {"fail:unavailable:down", 503, R"({"code":"unavailable","message":"down"})"},
      {"fail:unauthenticated:who", 401, R"({"code":"unauthenticated","message":"who"})"},
      {"fail:canceled:", 499, R"({"code":"canceled"})"},
      {"throw", 500, R"({"code":"internal","message":"internal error"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ctx);
    auto w = Serve(*h, {"POST", std::string(kPing), {{"Content-Type", "application/proto"}}, PingBytes(c.ctx)});
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(Json(w.body), Json(c.json));
  }
}

TEST(ConnectUnary, UnimplementedMethodsSayWhich) {
  auto h = NewTestHandler();
  auto w = Serve(*h, {"POST", "/torvane.v1.TorvaneService/Fleet", {{"Content-Type", "application/json"}}, "{}"});
  EXPECT_EQ(w.status, 501);
  EXPECT_EQ(Json(w.body),
            Json(R"({"code":"unimplemented","message":"torvane.v1.TorvaneService.Fleet is not implemented"})"));
}

TEST(ConnectUnary, RecoverHookAnswersAThrowingHandler) {
  std::string seen;
  Options options;
  options.recover = [&](CallContext& ctx, std::string_view what) {
    seen = ctx.Procedure() + ": " + std::string(what);
    return NewError(Code::kInternal, "internal error");
  };
  auto h = NewTestHandler(options);
  auto w = Serve(*h, {"POST", std::string(kPing), {{"Content-Type", "application/proto"}}, PingBytes("throw")});
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(seen, "/torvane.v1.TorvaneService/Ping: boom");
  // The handler is unharmed for the next call.
  w = Serve(*h, {"POST", std::string(kPing), {{"Content-Type", "application/proto"}}, PingBytes("a")});
  EXPECT_EQ(w.status, 200);
}

TEST(ConnectUnary, GzipBothWays) {
  auto h = NewTestHandler();
  auto w = Serve(*h, {"POST",
                      std::string(kPing),
                      {{"Content-Type", "application/proto"}, {"Content-Encoding", "gzip"}, {"Accept-Encoding", "br, gzip"}},
                      GzipCompress(PingBytes("zipped"))});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.headers.Get("Content-Encoding"), "gzip");
  auto plain = GzipDecompress(w.body, 1 << 20);
  ASSERT_TRUE(plain);
  v1::PingResponse resp;
  ASSERT_TRUE(resp.ParseFromString(*plain));
  EXPECT_EQ(resp.server(), "zipped");
}

TEST(ConnectUnary, CompressesOnlyWhatTheClientAccepts) {
  auto h = NewTestHandler();
  struct Case {
    bool gzip_request;
    std::optional<std::string> accept;  // nullopt: no Accept-Encoding header
    bool gzip;
  };
  const std::vector<Case> cases = {
      {false, "gzip", true},
      {false, "br, GZIP;q=0.5", true},
      {false, "gzip;q=1.0", true},
      {false, "", false},
      {false, "br", false},
      {false, "gzip;q=0", false},
      {false, "identity, gzip; q=0.000", false},
      {false, "x-gzip", false},
      {false, std::nullopt, false},
      // Without the header the client accepts what it sent.
      {true, std::nullopt, true},
      {true, "identity", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.gzip_request << " " << c.accept.value_or("(none)"));
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/proto"}};
    if (c.accept) headers.emplace_back("Accept-Encoding", *c.accept);
    if (c.gzip_request) headers.emplace_back("Content-Encoding", "gzip");
    auto w = Serve(*h, {"POST", std::string(kPing), headers,
                        c.gzip_request ? GzipCompress(PingBytes("z")) : PingBytes("z")});
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.headers.Get("Content-Encoding"), c.gzip ? "gzip" : "");
    std::string body = w.body;
    if (c.gzip) {
      auto plain = GzipDecompress(w.body, 1 << 20);
      ASSERT_TRUE(plain);
      body = *plain;
    }
    v1::PingResponse resp;
    ASSERT_TRUE(resp.ParseFromString(body));
    EXPECT_EQ(resp.server(), "z");
  }
}

TEST(ConnectUnary, RefusesBadInput) {
  Options options;
  options.read_max_bytes = 64 * 1024;
  auto h = NewTestHandler(options);
  const std::string bomb = GzipCompress(std::string(8u << 20, '\0'));
  ASSERT_LT(bomb.size(), options.read_max_bytes);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"invalid UTF-8 in a JSON string", {{"Content-Type", "application/json"}}, "{\"ctx\":\"\xff\xfe\"}", 400, "invalid_argument"},
      {"lone surrogate escape", {{"Content-Type", "application/json"}}, R"({"ctx":"\ud800"})", 400, "invalid_argument"},
      {"not JSON", {{"Content-Type", "application/json"}}, "{\"ctx\":", 400, "invalid_argument"},
      {"wrong JSON type", {{"Content-Type", "application/json"}}, R"({"ctx":5})", 400, "invalid_argument"},
      {"not a message", {{"Content-Type", "application/proto"}}, "\xff\xff\xff", 400, "invalid_argument"},
      {"invalid UTF-8 in a binary string", {{"Content-Type", "application/proto"}}, PingBytes("\xc3\x28"), 400, "invalid_argument"},
      {"gzip bomb", {{"Content-Type", "application/proto"}, {"Content-Encoding", "gzip"}}, bomb, 429, "resource_exhausted"},
      {"truncated gzip", {{"Content-Type", "application/proto"}, {"Content-Encoding", "gzip"}},
       GzipCompress(PingBytes("x")).substr(0, 12), 400, "invalid_argument"},
      {"unknown encoding", {{"Content-Type", "application/proto"}, {"Content-Encoding", "br"}}, PingBytes("x"), 501, "unimplemented"},
      {"body over the cap", {{"Content-Type", "application/proto"}}, PingBytes(std::string(70000, 'a')), 429, "resource_exhausted"},
      {"bad timeout", {{"Content-Type", "application/proto"}, {"Connect-Timeout-Ms", "soon"}}, PingBytes("x"), 400, "invalid_argument"},
      {"long timeout", {{"Content-Type", "application/proto"}, {"Connect-Timeout-Ms", "12345678901"}}, PingBytes("x"), 400, "invalid_argument"},
      {"protocol version", {{"Content-Type", "application/proto"}, {"Connect-Protocol-Version", "2"}}, PingBytes("x"), 400, "invalid_argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Serve(*h, {"POST", std::string(kPing), c.headers, c.body});
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(Json(w.body).at("code").as_string(), c.code) << w.body;
  }
}

TEST(Deadlines, LongestTimeoutsLeaveTheCallUnbounded) {
  // The largest values each header allows lie beyond the clock's range; they must not wrap into a
  // deadline that has already passed.
  auto h = NewTestHandler();
  struct Case {
    std::string content_type;
    std::string header;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"application/proto", "Connect-Timeout-Ms", "9999999999"},
      {"application/grpc", "grpc-timeout", "99999999H"},
      {"application/grpc-web+proto", "grpc-timeout", "99999999M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header + ": " + c.value);
    std::string body = c.content_type == "application/proto" ? PingBytes("far") : MakeEnvelope(0, PingBytes("far"));
    auto w = Serve(*h, {"POST", std::string(kPing), {{"Content-Type", c.content_type}, {c.header, c.value}}, body});
    ASSERT_EQ(w.status, 200) << w.body;
    if (c.content_type == "application/proto") {
      v1::PingResponse resp;
      ASSERT_TRUE(resp.ParseFromString(w.body));
      EXPECT_EQ(resp.server(), "far");
    } else {
      auto frames = Frames(w.body);
      ASSERT_GE(frames.size(), 1u);
      v1::PingResponse resp;
      ASSERT_TRUE(resp.ParseFromString(frames[0].payload));
      EXPECT_EQ(resp.server(), "far");
    }
  }
}

TEST(ConnectUnary, DeadlineCancelsTheHandler) {
  auto h = NewTestHandler();
  auto w = Serve(*h, {"POST",
                      std::string(kPing),
                      {{"Content-Type", "application/proto"}, {"Connect-Timeout-Ms", "20"}},
                      PingBytes("sleep")});
  EXPECT_EQ(w.status, 504);
  EXPECT_EQ(Json(w.body).at("code").as_string(), "deadline_exceeded");
}

std::string EventsBody(std::vector<std::string> topics, std::string session = "s1") {
  v1::EventsRequest r;
  r.set_session_id(std::move(session));
  for (auto& t : topics) r.add_topics(std::move(t));
  return MakeEnvelope(0, r.SerializeAsString());
}

TEST(Compression, UnknownEncodingIsUnimplementedAndNamesWhatIsAccepted) {
  auto h = NewTestHandler();
  struct Case {
    std::string path;
    std::string content_type;
    std::string encoding_header;
    std::string body;
    std::string accept_header;
  };
  const std::vector<Case> cases = {
      {std::string(kPing), "application/proto", "Content-Encoding", PingBytes("x"), "Accept-Encoding"},
      {std::string(kEvents), "application/connect+proto", "Connect-Content-Encoding", EventsBody({"count=1"}),
       "Connect-Accept-Encoding"},
      {std::string(kPing), "application/grpc", "grpc-encoding", MakeEnvelope(0, PingBytes("x")), "grpc-accept-encoding"},
      {std::string(kPing), "application/grpc-web+proto", "grpc-encoding", MakeEnvelope(0, PingBytes("x")),
       "grpc-accept-encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto w = Serve(*h, {"POST", c.path, {{"Content-Type", c.content_type}, {c.encoding_header, "br"}}, c.body});
    EXPECT_EQ(w.headers.Get(c.accept_header), "gzip");
    if (c.content_type == "application/proto") {
      EXPECT_EQ(w.status, 501);
      EXPECT_EQ(Json(w.body).at("code").as_string(), "unimplemented");
      EXPECT_THAT(std::string(Json(w.body).at("message").as_string()), HasSubstr("gzip"));
    } else if (c.content_type == "application/connect+proto") {
      auto frames = Frames(w.body);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(Json(frames[0].payload).at("error").at("code").as_string(), "unimplemented");
    } else if (c.content_type == "application/grpc") {
      EXPECT_EQ(w.trailers.Get("grpc-status"), "12");
    } else {
      auto frames = Frames(w.body);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_THAT(frames[0].payload, HasSubstr("grpc-status: 12\r\n"));
    }
  }
}

TEST(ConnectStream, SendsEnvelopesThenEndOfStream) {
  auto h = NewTestHandler();
  auto w = Serve(*h, {"POST", std::string(kEvents), {{"Content-Type", "application/connect+proto"}},
                      EventsBody({"count=3", "echo"})});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/connect+proto");
  auto frames = Frames(w.body);
  ASSERT_EQ(frames.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].flags, 0);
    v1::Envelope env;
    ASSERT_TRUE(env.ParseFromString(frames[i].payload));
    EXPECT_EQ(env.topic(), "s1/" + std::to_string(i));
  }
  EXPECT_EQ(frames[3].flags, kFlagEndStream);
  EXPECT_EQ(Json(frames[3].payload), Json("{}"));
  EXPECT_GE(w.flushes, 3);  // each message is flushed as it is sent
}

TEST(ConnectStream, HeartbeatsAreEmptyAndJsonWorks) {
  auto h = NewTestHandler();
  v1::EventsRequest r;
  r.set_session_id("s");
  r.add_topics("count=2");
  auto w = Serve(*h, {"POST", std::string(kEvents), {{"Content-Type", "application/connect+json"}},
                      MakeEnvelope(0, R"({"sessionId":"s","topics":["count=2"],"unknownField":true})")});
  auto frames = Frames(w.body);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload, "{}");
  EXPECT_EQ(frames[1].payload, "{}");
  EXPECT_EQ(frames[2].flags, kFlagEndStream);
}

TEST(ConnectStream, ErrorsEndTheStream) {
  auto h = NewTestHandler();
  auto w = Serve(*h, {"POST", std::string(kEvents), {{"Content-Type", "application/connect+proto"}},
                      EventsBody({"count=1", "fail=aborted:topic limit"})});
  EXPECT_EQ(w.status, 200);
  auto frames = Frames(w.body);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].flags, kFlagEndStream);
  EXPECT_EQ(Json(frames[1].payload), Json(R"({"error":{"code":"aborted","message":"topic limit"}})"));
}

TEST(ConnectStream, TrailersKeepEveryValue) {
  auto h = NewTestHandler();
  const std::string body = EventsBody({"count=1", "trailer=X-Multi:one", "trailer=x-multi:two", "trailer=X-Single:3"});
  const std::string reserved = EventsBody({"count=0", "trailer=Grpc-Status:0", "trailer=grpc-message:fine", "fail=aborted:no"});
  // Connect: end-of-stream metadata, lower-case names, every value in order.
  auto w = Serve(*h, {"POST", std::string(kEvents), {{"Content-Type", "application/connect+proto"}}, body});
  auto frames = Frames(w.body);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].flags, kFlagEndStream);
  EXPECT_EQ(Json(frames[1].payload), Json(R"({"metadata":{"x-multi":["one","two"],"x-single":["3"]}})"));
  // Also beside an error.
  w = Serve(*h, {"POST", std::string(kEvents), {{"Content-Type", "application/connect+json"}},
                 MakeEnvelope(0, R"({"topics":["count=0","trailer=x-a:1","trailer=x-a:2","fail=aborted:stop"]})")});
  frames = Frames(w.body);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Json(frames[0].payload),
            Json(R"({"error":{"code":"aborted","message":"stop"},"metadata":{"x-a":["1","2"]}})"));
  // gRPC-Web: one line per value in the trailers frame.
  w = Serve(*h, {"POST", std::string(kEvents), {{"Content-Type", "application/grpc-web+proto"}}, body});
  frames = Frames(w.body);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].flags, kFlagTrailers);
  EXPECT_EQ(frames[1].payload, "grpc-status: 0\r\nx-multi: one\r\nx-multi: two\r\nx-single: 3\r\n");
  // A handler's trailer cannot pose as the call's status.
  w = Serve(*h, {"POST", std::string(kEvents), {{"Content-Type", "application/grpc-web+proto"}}, reserved});
  frames = Frames(w.body);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, "grpc-status: 10\r\ngrpc-message: no\r\n");
  w = Serve(*h, {"POST", std::string(kEvents), {{"Content-Type", "application/grpc"}}, reserved});
  EXPECT_EQ(w.trailers.Get("grpc-status"), "10");
  EXPECT_EQ(w.trailers.Get("grpc-message"), "no");
  // gRPC: real trailers.
  w = Serve(*h, {"POST", std::string(kEvents), {{"Content-Type", "application/grpc"}}, body});
  EXPECT_EQ(w.trailers.Get("grpc-status"), "0");
  EXPECT_EQ(w.trailers.Get("x-single"), "3");
}

TEST(ConnectStream, CompressesWhenTheClientAccepts) {
  auto h = NewTestHandler();
  v1::EventsRequest r;
  r.set_session_id("zip");
  r.add_topics("count=1");
  r.add_topics("echo");
  auto w = Serve(*h, {"POST",
                      std::string(kEvents),
                      {{"Content-Type", "application/connect+proto"},
                       {"Connect-Content-Encoding", "gzip"},
                       {"Connect-Accept-Encoding", "gzip"}},
                      MakeEnvelope(kFlagCompressed, GzipCompress(r.SerializeAsString()))});
  EXPECT_EQ(w.headers.Get("Connect-Content-Encoding"), "gzip");
  auto frames = Frames(w.body);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].flags, kFlagCompressed);
  auto plain = GzipDecompress(frames[0].payload, 1 << 20);
  ASSERT_TRUE(plain);
  v1::Envelope env;
  ASSERT_TRUE(env.ParseFromString(*plain));
  EXPECT_EQ(env.topic(), "zip/0");
}

TEST(ConnectStream, SharedMessagesGoOutAsSentOnes) {
  // A message shared between streams is written with the bytes its own Send would write, in every
  // protocol, codec and compression.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  auto json_body = [](const std::string& extra) {
    return MakeEnvelope(0, R"({"sessionId":"s","topics":["count=2","echo")" + extra + "]}");
  };
  const std::vector<Case> cases = {
      {"connect proto", {{"Content-Type", "application/connect+proto"}}, ""},
      {"connect proto gzip", {{"Content-Type", "application/connect+proto"}, {"Connect-Accept-Encoding", "gzip"}}, ""},
      {"connect json", {{"Content-Type", "application/connect+json"}}, "json"},
      {"connect json gzip", {{"Content-Type", "application/connect+json"}, {"Connect-Accept-Encoding", "gzip"}}, "json"},
      {"grpc-web", {{"Content-Type", "application/grpc-web+proto"}}, ""},
      {"grpc gzip", {{"Content-Type", "application/grpc"}, {"Grpc-Accept-Encoding", "gzip"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = NewTestHandler();
    const bool json = c.body == "json";
    auto own = Serve(*h, {"POST", std::string(kEvents), c.headers,
                          json ? json_body("") : EventsBody({"count=2", "echo"})});
    auto shared = Serve(*h, {"POST", std::string(kEvents), c.headers,
                             json ? json_body(R"(,"shared")") : EventsBody({"count=2", "echo", "shared"})});
    EXPECT_EQ(shared.status, 200);
    EXPECT_EQ(Frames(shared.body).size(), Frames(own.body).size());
    EXPECT_EQ(shared.body, own.body);
  }
}

TEST(ConnectStream, LargeMessagesArriveWhole) {
  // Messages past the size that is copied into its frame go out as the frame's head and then the
  // payload in place: each frame still carries exactly its message, in every protocol.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool shared;
  };
  const std::vector<Case> cases = {
      {"connect proto", {{"Content-Type", "application/connect+proto"}}, false},
      {"connect proto shared", {{"Content-Type", "application/connect+proto"}}, true},
      {"connect proto gzip shared",
       {{"Content-Type", "application/connect+proto"}, {"Connect-Accept-Encoding", "gzip"}},
       true},
      {"grpc-web shared", {{"Content-Type", "application/grpc-web+proto"}}, true},
      {"grpc shared", {{"Content-Type", "application/grpc"}}, true},
  };
  constexpr std::size_t kPad = 300 << 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = NewTestHandler();
    std::vector<std::string> topics = {"count=3", "echo", "pad=" + std::to_string(kPad)};
    if (c.shared) topics.push_back("shared");
    auto w = Serve(*h, {"POST", std::string(kEvents), c.headers, EventsBody(topics)});
    EXPECT_EQ(w.status, 200);
    auto frames = Frames(w.body);
    ASSERT_GE(frames.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const auto payload = PlainPayload(frames[i]);
      ASSERT_TRUE(payload);
      v1::Envelope env;
      ASSERT_TRUE(env.ParseFromString(*payload)) << i;
      EXPECT_EQ(env.topic(), "s1/" + std::to_string(i) + std::string(kPad, 'p'));
    }
  }
}

TEST(ConnectStream, AssembledMessagesGoOutWholeAndLargeOnesUncompressed) {
  // A message written from a cursor arrives as the message, in every protocol and codec; one larger
  // than a piece goes uncompressed whatever the client accepts, a small one as any other.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t pad;
    bool compressed;
  };
  const std::vector<std::pair<std::string, std::string>> gzip = {{"Content-Type", "application/connect+proto"},
                                                                 {"Connect-Accept-Encoding", "gzip"}};
  const std::size_t large = kProgressBytes + 1000;
  const std::vector<Case> cases = {
      {"connect proto small", {{"Content-Type", "application/connect+proto"}}, 10, false},
      {"connect proto gzip small", gzip, 10, true},
      {"connect proto gzip large", gzip, large, false},
      {"connect proto large", {{"Content-Type", "application/connect+proto"}}, large, false},
      {"connect json gzip large",
       {{"Content-Type", "application/connect+json"}, {"Connect-Accept-Encoding", "gzip"}},
       large,
       false},
      {"grpc-web large", {{"Content-Type", "application/grpc-web+proto"}}, large, false},
      {"grpc gzip large", {{"Content-Type", "application/grpc"}, {"Grpc-Accept-Encoding", "gzip"}}, large, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = NewTestHandler();
    const bool json = c.headers[0].second.ends_with("json");
    const std::vector<std::string> topics = {"count=2", "echo", "assembled", "pad=" + std::to_string(c.pad)};
    std::string body;
    if (json) {
      body = MakeEnvelope(0, fmt::format(R"({{"sessionId":"s1","topics":["{}"]}})", fmt::join(topics, "\",\"")));
    } else {
      body = EventsBody(topics);
    }
    auto w = Serve(*h, {"POST", std::string(kEvents), c.headers, body});
    EXPECT_EQ(w.status, 200);
    auto frames = Frames(w.body);
    ASSERT_GE(frames.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ((frames[i].flags & kFlagCompressed) != 0, c.compressed) << i;
      const auto payload = PlainPayload(frames[i]);
      ASSERT_TRUE(payload);
      v1::Envelope env;
      ASSERT_TRUE(Unmarshal(*payload, json ? Codec::kJson : Codec::kProto, env).has_value()) << i;
      EXPECT_EQ(env.topic(), "s1/" + std::to_string(i) + std::string(c.pad, 'p'));
    }
  }
}

TEST(SharedMessage, EncodesEachFormOnce) {
  v1::Envelope env;
  env.set_topic(std::string(4096, 't'));
  const SharedMessage m(std::make_shared<const v1::Envelope>(env));
  for (Codec codec : {Codec::kProto, Codec::kJson}) {
    auto plain = Marshal(env, codec);
    ASSERT_TRUE(plain);
    auto zipped = m.Payload(codec, true);
    ASSERT_TRUE(zipped);
    auto again = m.Payload(codec, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(zipped->get(), again->get());  // the same bytes, not encoded again
    auto inflated = GzipDecompress(**zipped, 1 << 20);
    ASSERT_TRUE(inflated);
    EXPECT_EQ(*inflated, *plain);
    auto unzipped = m.Payload(codec, false);
    ASSERT_TRUE(unzipped);
    EXPECT_EQ(**unzipped, *plain);
  }
  // An empty message is not compressed, as Send leaves it.
  const SharedMessage empty(std::make_shared<const v1::Envelope>());
  auto e = empty.Payload(Codec::kProto, true);
  ASSERT_TRUE(e);
  EXPECT_EQ(**e, "");
}

TEST(ConnectStream, RefusesBadEnvelopes) {
  Options options;
  options.read_max_bytes = 1024;
  auto h = NewTestHandler(options);
  const std::string good = EventsBody({"count=1"});
  std::string over_cap = MakeEnvelope(0, std::string(10, 'x'));
  over_cap[1] = '\x7f';  // claims about 2 GB
  std::string short_payload = MakeEnvelope(0, std::string(2, 'x'));
  short_payload[4] = 10;
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> extra;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"empty body", "", {}, "invalid_argument"},
      {"truncated prefix", good.substr(0, 3), {}, "invalid_argument"},
      {"truncated payload", good.substr(0, good.size() - 1), {}, "invalid_argument"},
      {"length over the cap", over_cap, {}, "resource_exhausted"},
      {"length past the body", short_payload, {}, "invalid_argument"},
      {"two messages", good + good, {}, "invalid_argument"},
      {"compressed without encoding", MakeEnvelope(kFlagCompressed, GzipCompress("")), {}, "internal"},
      {"compressed with identity", MakeEnvelope(kFlagCompressed, GzipCompress("")),
       {{"Connect-Content-Encoding", "identity"}}, "internal"},
      {"end-stream flag from the client", MakeEnvelope(kFlagEndStream, "{}"), {}, "invalid_argument"},
      {"gzip bomb", MakeEnvelope(kFlagCompressed, GzipCompress(std::string(1u << 20, 'a'))),
       {{"Connect-Content-Encoding", "gzip"}}, "resource_exhausted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/connect+proto"}};
    headers.insert(headers.end(), c.extra.begin(), c.extra.end());
    auto w = Serve(*h, {"POST", std::string(kEvents), headers, c.body});
    EXPECT_EQ(w.status, 200);
    auto frames = Frames(w.body);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].flags, kFlagEndStream);
    EXPECT_EQ(Json(frames[0].payload).at("error").at("code").as_string(), c.code) << frames[0].payload;
  }
}

TEST(ConnectStream, StopsWhenTheClientLeaves) {
  auto svc = std::make_shared<TestService>();
  auto h = v1::NewTorvaneServiceHandler(svc);
  auto w = Serve(*h, {"POST", std::string(kEvents), {{"Content-Type", "application/connect+proto"}},
                      EventsBody({"count=1000"})},
                 /*fail_after_writes=*/2);
  EXPECT_EQ(svc->streams_ended, 1);
  EXPECT_EQ(svc->messages_sent, 2);
}

TEST(ConnectStream, DeadlineEndsTheStream) {
  auto h = NewTestHandler();
  auto w = Serve(*h, {"POST",
                      std::string(kEvents),
                      {{"Content-Type", "application/connect+proto"}, {"Connect-Timeout-Ms", "30"}},
                      EventsBody({"count=1000", "every_ms=5"})});
  auto frames = Frames(w.body);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().flags, kFlagEndStream);
  EXPECT_EQ(Json(frames.back().payload).at("error").at("code").as_string(), "deadline_exceeded");
}

// Parses a gRPC-Web trailers frame into header fields.
std::map<std::string, std::string> WebTrailers(const std::string& block) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < block.size()) {
    auto end = block.find("\r\n", pos);
    std::string line = block.substr(pos, end - pos);
    auto colon = line.find(':');
    out[line.substr(0, colon)] = line.substr(colon + 2);
    pos = end + 2;
  }
  return out;
}

TEST(GrpcWeb, UnaryAndStreamEndWithTrailersFrame) {
  auto h = NewTestHandler();
  struct Case {
    std::string path;
    std::string body;
    std::size_t messages;
    std::string status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::string(kPing), MakeEnvelope(0, PingBytes("web")), 1, "0", ""},
      {std::string(kPing), MakeEnvelope(0, PingBytes("fail:not_found:no 100% match")), 0, "5", "no 100%25 match"},
      {std::string(kEvents), EventsBody({"count=2"}), 2, "0", ""},
      {std::string(kPing), MakeEnvelope(0, "\xff"), 0, "3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.status);
    auto w = Serve(*h, {"POST", c.path, {{"Content-Type", "application/grpc-web+proto"}}, c.body});
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/grpc-web+proto");
    EXPECT_EQ(w.headers.Get("grpc-accept-encoding"), "gzip");
    for (const auto& [name, value] : w.headers) {
      EXPECT_EQ(name, boost::algorithm::to_lower_copy(name)) << "header names are lower case";
    }
    auto frames = Frames(w.body);
    ASSERT_EQ(frames.size(), c.messages + 1);
    EXPECT_EQ(frames.back().flags, kFlagTrailers);
    auto trailers = WebTrailers(frames.back().payload);
    EXPECT_EQ(trailers["grpc-status"], c.status);
    if (!c.message.empty()) {
      EXPECT_EQ(trailers["grpc-message"], c.message);
    }
  }
}

TEST(Grpc, StatusTravelsInTrailers) {
  auto h = NewTestHandler();
  auto w = Serve(*h, {"POST", std::string(kPing), {{"Content-Type", "application/grpc"}}, MakeEnvelope(0, PingBytes("g"))});
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/grpc");
  auto frames = Frames(w.body);
  ASSERT_EQ(frames.size(), 1u);
  v1::PingResponse resp;
  ASSERT_TRUE(resp.ParseFromString(frames[0].payload));
  EXPECT_EQ(resp.server(), "g");
  EXPECT_EQ(w.trailers.Get("grpc-status"), "0");
  EXPECT_TRUE(w.head_sent);

  w = Serve(*h, {"POST",
                 std::string(kPing),
                 {{"Content-Type", "application/grpc+proto"}, {"grpc-timeout", "20m"}},
                 MakeEnvelope(0, PingBytes("sleep"))});
  EXPECT_EQ(w.trailers.Get("grpc-status"), "4");
  EXPECT_TRUE(Frames(w.body).empty());

  w = Serve(*h, {"POST", std::string(kPing), {{"Content-Type", "application/grpc+json"}},
                 MakeEnvelope(0, R"({"ctx":"fail:failed_precondition:line1\nline2"})")});
  EXPECT_EQ(w.trailers.Get("grpc-status"), "9");
  EXPECT_EQ(w.trailers.Get("grpc-message"), "line1%0Aline2");

  // A compressed message without a grpc-encoding (or with identity) is internal.
  for (std::string encoding : {"", "identity"}) {
    SCOPED_TRACE(encoding);
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/grpc"}};
    if (!encoding.empty()) headers.emplace_back("grpc-encoding", encoding);
    w = Serve(*h, {"POST", std::string(kPing), headers, MakeEnvelope(kFlagCompressed, GzipCompress(PingBytes("g")))});
    EXPECT_EQ(w.trailers.Get("grpc-status"), "13");
  }
}

}  // namespace
}  // namespace torvane::connect::testing
