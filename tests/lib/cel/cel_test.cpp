// The CEL language: literals, operators, error semantics, macros, the standard library, the
// strings extension, conversions, time, and what the checker refuses. Each table row is one
// expression and the value (as DebugString renders it) or the error it must produce.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/cel/cel.h"
#include "tests/lib/cel/json_host.h"

namespace torvane::cel {
namespace {

struct Case {
  const char* expr;
  // The result's DebugString, "error: <text contained in the message>" for an evaluation error, or
  // "compile: <text contained in the message>" for a refused expression.
  const char* want;
};

class CelTest : public ::testing::Test {
 protected:
  CelTest() {
    doc_ = boost::json::parse(R"({
      "metadata": {"name": "web-1", "namespace": "prod", "labels": {"app": "web", "tier": "front"},
                   "annotations": {"example.com/owner": "team a", "in": "reserved"}},
      "spec": {"replicas": 3, "containers": [
        {"name": "app", "image": "nginx:1.25", "ports": [{"containerPort": 80}]},
        {"name": "sidecar", "image": "envoy:1.30"}]},
      "status": {"phase": "Running", "ready": true, "ratio": 0.5, "big": 18446744073709551615,
                 "conditions": [{"type": "Ready", "status": "True"}, {"type": "Synced", "status": "False"}]}
    })");
    EXPECT_TRUE(env_.AddVariable("x", Type::Dyn()).has_value());
    EXPECT_TRUE(env_.AddVariable("s", Type::String()).has_value());
    EXPECT_TRUE(env_.AddVariable("n", Type::Int()).has_value());
    EXPECT_TRUE(env_.AddVariable("ts", Type::Timestamp()).has_value());
    EXPECT_TRUE(env_.AddVariable("d", Type::Duration()).has_value());
    EXPECT_TRUE(env_.AddVariable("m", Type::Map(Type::String(), Type::Int())).has_value());
    EXPECT_TRUE(env_.AddVariable("unbound", Type::Dyn()).has_value());
    act_.Set("x", testing::JsonAccess::Of(doc_));
    act_.Set("s", Value::String("héllo wörld"));
    act_.Set("n", Value::Int(7));
    // 2024-03-10T07:30:15.250Z, a Sunday, the morning DST begins in New York.
    act_.Set("ts", Value::TimestampOf(Timestamp{1710055815, 250'000'000}));
    act_.Set("d", Value::Duration(std::chrono::seconds(5415) + std::chrono::milliseconds(250)));
    act_.Set("m", Value::Map({{Value::String("a"), Value::Int(1)}, {Value::String("b"), Value::Int(2)}}));
  }

  std::string Run(std::string_view expr) {
    auto p = env_.Compile(expr);
    if (!p) return "compile: " + p.error().Message();
    auto v = p->Eval(act_);
    if (!v) return "error: " + v.error().Message();
    return v->DebugString();
  }

  void RunTable(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      std::string got = Run(c.expr);
      std::string_view want = c.want;
      if (want.starts_with("error: ") || want.starts_with("compile: ")) {
        std::size_t colon = want.find(": ");
        std::string_view prefix = want.substr(0, colon + 2);
        std::string_view text = want.substr(colon + 2);
        EXPECT_TRUE(got.starts_with(prefix) && got.find(text) != std::string::npos)
            << c.expr << "\n  got:  " << got << "\n  want: " << want;
      } else {
        EXPECT_EQ(got, want) << c.expr;
      }
    }
  }

  boost::json::value doc_;
  Env env_;
  MapActivation act_;
};

TEST_F(CelTest, Literals) {
  RunTable({
      {"42", "42"},
      {"0x2A", "42"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "compile: invalid int literal"},
      {"42u", "42u"},
      {"0xFFu", "255u"},
      {"18446744073709551615u", "18446744073709551615u"},
      {"18446744073709551616u", "compile: invalid uint literal"},
      {"3.25", "3.25"},
      {"1e3", "1000.0"},
      {".5", "0.5"},
      {"2.5e-3", "0.0025"},
      {"true", "true"},
      {"null", "null"},
      {"'single'", "\"single\""},
      {"\"double\"", "\"double\""},
      {"'''tri'ple'''", "\"tri'ple\""},
      {"\"\"\"multi\nline\"\"\"", "\"multi\\nline\""},
      {"r'raw\\n'", "\"raw\\\\n\""},
      {"'esc\\t\\\"\\'\\\\\\?\\`'", "\"esc\\t\\\"'\\\\?`\""},
      {"'\\x41\\101\\u00e9\\U0001F600'", "\"AAé😀\""},
      {"'\\377' == '\\u00ff'", "true"},
      {"b'abc'", "b\"abc\""},
      {"b'\\377\\x00'", "b\"\\xff\\x00\""},
      {"b'ÿ' == b'\\303\\277'", "true"},
      {"br'\\x00'", "b\"\\\\x00\""},
      {"b'\\u00FF' == b'\\303\\277' && b'\\x00\\xFF' != b'\\u00FF'", "true"},
      {"'\\ud800'", "compile: invalid unicode code point"},
      {"'\\q'", "compile: invalid escape sequence"},
      {"'unterminated", "compile: unterminated string literal"},
      {"'line\nbreak'", "compile: unterminated string literal"},
      {"[1, 2, 3,]", "[1, 2, 3]"},
      {"{'a': 1,}", "{\"a\": 1}"},
      {"size([1],)", "compile: syntax error: unexpected ')'"},
      {"{'a': 1, 2: 'b', true: null}", "{\"a\": 1, 2: \"b\", true: null}"},
      {"{'a': 1, 'a': 2}", "error: repeated key"},
      {"{1.5: 1}", "compile: unsupported map key type: double"},
      {"// leading comment\n 1 + // trailing\n 2", "3"},
      {"1 // a comment runs past a lone \r + 5\n + 2", "3"},
      {"{'while': 1}.while + {'namespace': 2}['namespace']", "3"},
      {"int", "int"},
      {"type(1) == int && type('a') == string && type(type(1)) == type", "true"},
      {"type(x) == map && type([]) == list && type(null) == null_type", "true"},
  });
}

TEST_F(CelTest, OperatorPrecedence) {
  RunTable({
      {"1 + 2 * 3 == 7 && !false || false", "true"},
      {"true || false && false", "true"},
      {"false && true || true", "true"},
      {"true ? 1 : false ? 2 : 3", "1"},
      {"false ? 1 : false ? 2 : 3", "3"},
      {"-2 * -3", "6"},
      {"--2", "2"},
      {"!true == false", "true"},
      {"1 < 2 == true", "true"},
      {"'a' + 'b' in ['ab']", "true"},
      {"10 - 4 - 3", "3"},
      {"100 / 10 / 5", "2"},
      {"-x.spec.replicas", "-3"},
      {"-[1][0]", "-1"},
      {"x.spec.containers[0].ports[0].containerPort == 80", "true"},
      {"(1 + 2) * (3 + 4) % 5", "1"},
  });
}

TEST_F(CelTest, ArithmeticAndOverflow) {
  RunTable({
      {"1 + 2 * 3 - 4 / 2 % 3", "5"},
      {"(1 + 2) * 3", "9"},
      {"-7 / 2", "-3"},
      {"-7 % 3", "-1"},
      {"9223372036854775807 + 1", "error: integer overflow"},
      {"-9223372036854775808 - 1", "error: integer overflow"},
      {"-9223372036854775808 / -1", "error: integer overflow"},
      {"-9223372036854775808 % -1", "error: integer overflow"},
      {"4611686018427387904 * 2", "error: integer overflow"},
      {"-(-9223372036854775807 - 1)", "error: integer overflow"},
      {"1 / 0", "error: divide by zero"},
      {"1 % 0", "error: modulus by zero"},
      {"0u - 1u", "error: integer overflow"},
      {"18446744073709551615u + 1u", "error: integer overflow"},
      {"7u / 2u", "3u"},
      {"5u % 0u", "error: modulus by zero"},
      {"1.0 / 0.0", "+Inf"},
      {"0.5 + 0.25", "0.75"},
      {"1 + 1u", "compile: found no matching overload for '_+_' applied to '(int, uint)'"},
      {"dyn(1) + 1u", "error: no matching overload for '_+_' applied to (int, uint)"},
      {"'ab' + 'cd'", "\"abcd\""},
      {"b'a' + b'b'", "b\"ab\""},
      {"[1] + [2, 3]", "[1, 2, 3]"},
      {"x.spec.replicas * 2", "6"},
      {"x.status.big + 1u", "error: integer overflow"},
  });
}

TEST_F(CelTest, ComparisonsAcrossNumericTypes) {
  RunTable({
      {"1 == 1.0", "true"},
      {"1 == 1u", "true"},
      {"-1 < 1u", "true"},
      {"1u < -1", "false"},
      {"18446744073709551615u > 9223372036854775807", "true"},
      {"2.5 > 2", "true"},
      {"2.0 >= 2u", "true"},
      // Against a double, an integer within range is converted to a double first, losing
      // precision near the limits; beyond the range the double's sign decides. Map keys still
      // match exactly.
      {"9223372036854775807 < 9223372036854775808.0", "false"},
      {"dyn(9223372036854775807) < 9223372036854775808.0", "false"},
      {"dyn(9223372036854775807) <= 9223372036854775808.0", "true"},
      {"dyn(9223372036854775807) == 9223372036854775808.0", "true"},
      {"dyn(9223372036854775807) < 9223372036854777857.0", "true"},
      {"dyn(9223372036854775807) > -9223372036854777857.0", "true"},
      {"dyn(-9223372036854775808) < -9223372036854775809.0", "false"},
      {"dyn(-9223372036854775808) > -9223372036854777857.0", "true"},
      {"dyn(18446744073709551615u) == 18446744073709551616.0", "true"},
      {"dyn(18446744073709551615u) < 18446744073709590000.0", "true"},
      {"dyn(0u) > -0.5", "true"},
      {"9007199254740993 == 9007199254740992.0", "true"},
      {"[9223372036854775807] == [9223372036854775808.0]", "true"},
      {"9223372036854775808.0 in [9223372036854775807]", "true"},
      {"{9007199254740993: 'x'}[9007199254740992.0]", "error: no such key"},
      {"{9223372036854775807: 'x'}[9223372036854775808.0]", "error: no such key"},
      {"{9007199254740992: 'x'}[9007199254740992.0]", "\"x\""},
      {"-1.5 < -1", "true"},
      {"0.0/0.0 == 0.0/0.0", "false"},
      {"0.0/0.0 < 1", "false"},
      {"[1, 2] == [1.0, 2u]", "true"},
      {"{1: 'a'} == {1u: 'a'}", "true"},
      {"{'a': 1}[dyn('a')]", "1"},
      {"{1: 'x'}[1.0]", "\"x\""},
      {"{1: 'x'}[1u]", "\"x\""},
      {"1 == 'a'", "compile: found no matching overload for '_==_'"},
      {"dyn(1) == 'a'", "false"},
      {"dyn([1]) == {}", "false"},
      {"null == null", "true"},
      {"x.metadata.name == null", "false"},
      {"'a' < 'b' && b'a' < b'b' && false < true", "true"},
      {"'a' < 1", "compile: found no matching overload for '_<_'"},
      {"dyn('a') < 1", "error: no matching overload for '_<_' applied to (string, int)"},
      {"[1] < [2]", "compile: found no matching overload"},
      {"duration('1s') < duration('2s')", "true"},
      {"timestamp('2024-01-01T00:00:00Z') < timestamp('2024-01-01T00:00:01Z')", "true"},
      {"x.status.ratio == 0.5 && x.spec.replicas == 3u && x.spec.replicas > 2.5", "true"},
  });
}

TEST_F(CelTest, LogicAbsorbsErrorsBothWays) {
  RunTable({
      {"false && x.missing", "false"},
      {"x.missing && false", "false"},
      {"true || x.missing", "true"},
      {"x.missing || true", "true"},
      {"true && x.missing", "error: no such key: missing"},
      {"x.missing || false", "error: no such key: missing"},
      {"x.missing && x.other", "error: no such key: missing"},
      {"unbound || true", "true"},
      {"unbound && true", "error: no such attribute: unbound"},
      {"dyn(1) && false", "false"},
      {"dyn(1) && true", "error: no matching overload for '_&&_'"},
      {"true ? 1 : x.missing", "1"},
      {"false ? x.missing : 2", "2"},
      {"x.missing ? 1 : 2", "error: no such key: missing"},
      {"dyn(1) ? 1 : 2", "error: no matching overload for '_?_:_'"},
      {"!true", "false"},
      {"!!false", "false"},
      {"!dyn(1)", "error: no matching overload for '!_'"},
      {"1 in [1, 2]", "true"},
      {"3 in [1, 2]", "false"},
      {"2.0 in [1, 2]", "true"},
      {"'app' in x.metadata.labels", "true"},
      {"'nope' in x.metadata.labels", "false"},
      {"1 in dyn('a')", "error: no matching overload for '@in'"},
      {"has(x.metadata.labels)", "true"},
      {"has(x.metadata.finalizers)", "false"},
      {"has(x.missing.deeper)", "error: no such key: missing"},
      {"has(x.spec.replicas.value)", "error: does not support field selection"},
      {"x.spec.containers[1].name", "\"sidecar\""},
      {"x.spec.containers[2]", "error: index out of range: 2"},
      {"x.spec.containers[-1]", "error: index out of range: -1"},
      {"x.spec.containers[1u].name", "\"sidecar\""},
      {"x.spec.containers[1.0].name", "\"sidecar\""},
      {"x.spec.containers[0.5]", "error: invalid list index"},
      {"x['metadata']['name']", "\"web-1\""},
      {"x.metadata.namespace", "\"prod\""},
      {".x.metadata.name", "\"web-1\""},
      {".size(.x.spec.containers)", "2"},
      {"x.metadata.nope", "error: no such key: nope"},
      {"m['c']", "error: no such key: c"},
      {"m.a + m['b']", "3"},
      {"x.spec.replicas.value", "error: type 'int' does not support field selection"},
  });
}

TEST_F(CelTest, FieldNamesInBackticks) {
  RunTable({
      {"x.metadata.annotations.`example.com/owner`", "\"team a\""},
      {"x.metadata.annotations.`in`", "\"reserved\""},
      {"x.metadata.`labels`.`app`", "\"web\""},
      {"has(x.metadata.annotations.`example.com/owner`)", "true"},
      {"has(x.metadata.annotations.`example.com/other`)", "false"},
      {"has(x.metadata.labels.`app.kubernetes.io/name`)", "false"},
      {"x.metadata.annotations.`example.com/other`", "error: no such key: example.com/other"},
      {"{'a-b': {'c d': 1}}.`a-b`.`c d`", "1"},
      {"x.metadata.annotations.`a_b-c.d/e f`.size()", "error: no such key: a_b-c.d/e f"},
      {"x.metadata.labels.`app`.startsWith('w')", "true"},
      // A name in backticks is a field, never a method, and is written only after a dot.
      {"x.metadata.name.`size`()", "compile: syntax error: unexpected '('"},
      {"`x`.metadata", "compile: <input>:1:1: syntax error: unexpected quoted name '`x`'"},
      {"x.``", "compile: token recognition error at: '`'"},
      {"x.`a!b`", "compile: token recognition error at: '`'"},
      {"x.`unterminated", "compile: token recognition error at: '`'"},
  });
}

TEST_F(CelTest, Macros) {
  RunTable({
      {"[1, 2, 3].all(i, i > 0)", "true"},
      {"[1, 2, 3].all(i, i > 1)", "false"},
      {"[].all(i, false)", "true"},
      {"[1, 2, 3].exists(i, i == 2)", "true"},
      {"[].exists(i, true)", "false"},
      {"[1, 2, 3].exists_one(i, i > 1)", "false"},
      {"[1, 2, 3].exists_one(i, i > 2)", "true"},
      {"[1, 2, 3].map(i, i * i)", "[1, 4, 9]"},
      {"[1, 2, 3, 4].map(i, i % 2 == 0, i * 10)", "[20, 40]"},
      {"[1, 2, 3, 4].filter(i, i % 2 == 1)", "[1, 3]"},
      {"{'a': 1, 'b': 2}.map(k, k + k)", "[\"aa\", \"bb\"]"},
      {"{'a': 1, 'b': 2}.all(k, k in ['a', 'b'])", "true"},
      {"x.spec.containers.exists(c, c.image.startsWith('nginx'))", "true"},
      {"x.spec.containers.all(c, has(c.ports))", "false"},
      {"x.spec.containers.filter(c, has(c.ports)).map(c, c.name)", "[\"app\"]"},
      {"x.status.conditions.exists(c, c.type == 'Ready' && c.status == 'True')", "true"},
      // Errors on some elements are absorbed when another element decides the result.
      {"[0, 1].all(i, 1 / i > 5)", "false"},
      {"[1, 0].exists(i, 1 / i == 1)", "true"},
      {"[0, 2].all(i, 1 / i < 5)", "error: divide by zero"},
      {"[0, 2].exists(i, 1 / i > 5)", "error: divide by zero"},
      {"[0, 1].exists_one(i, 1 / i == 1)", "error: divide by zero"},
      {"[0, 1].map(i, 1 / i)", "error: divide by zero"},
      {"[0, 1].filter(i, 1 / i > 0)", "error: divide by zero"},
      {"[[1, 2], [3]].map(l, l.map(i, i + 1))", "[[2, 3], [4]]"},
      {"[1, 2].map(i, [3, 4].map(j, i * j))", "[[3, 4], [6, 8]]"},
      {"[1, 2].exists(i, [3].exists(i, i == 3))", "true"},
      {"dyn(5).all(i, true)", "error: cannot be range of a comprehension"},
      {"5.all(i, true)", "compile: cannot be range of a comprehension"},
      {"[1].all(i, i)", "compile: predicate must be bool"},
      {"[1].all(1, true)", "compile: variable name must be a simple identifier"},
      {"has(x)", "compile: invalid argument to has() macro"},
      {"size([1].map(i, i))", "1"},
  });
}

TEST_F(CelTest, StandardStringsAndSizes) {
  RunTable({
      {"size('héllo')", "5"},
      {"size(b'h\\xc3\\xa9')", "3"},
      {"'héllo'.size()", "5"},
      {"size([1, 2])", "2"},
      {"size({'a': 1})", "1"},
      {"size(x.spec.containers)", "2"},
      {"size(x)", "3"},
      {"size(1)", "compile: found no matching overload for 'size' applied to '(int)'"},
      {"size(dyn(1))", "error: no matching overload for 'size' applied to (int)"},
      {"'foobar'.contains('oba')", "true"},
      {"'foobar'.startsWith('foo') && 'foobar'.endsWith('bar')", "true"},
      {"'foobar'.startsWith('bar')", "false"},
      {"'image: nginx:1.25'.matches('nginx:[0-9.]+$')", "true"},
      {"matches('abc', '^b')", "false"},
      {"x.spec.containers[0].image.matches(r'^nginx:\\d+\\.\\d+$')", "true"},
      {"'a'.matches('(')", "compile: invalid regular expression"},
      {"'a'.matches(x.metadata.name + '(')", "error: invalid regular expression"},
      {"'héllo'.matches('^h.llo$')", "true"},
  });
}

TEST_F(CelTest, StringsExtension) {
  RunTable({
      {"'héllo'.charAt(1)", "\"é\""},
      {"'abc'.charAt(3)", "\"\""},
      {"'abc'.charAt(4)", "error: index out of range: 4"},
      {"'abc'.charAt(-1)", "error: index out of range: -1"},
      {"'hello mellow'.indexOf('ello')", "1"},
      {"'hello mellow'.indexOf('ello', 2)", "7"},
      {"'hello'.indexOf('')", "0"},
      {"'hello'.indexOf('x')", "-1"},
      {"'héllo'.indexOf('llo')", "2"},
      {"'hello'.indexOf('l', 6)", "error: index out of range: 6"},
      {"'hello mellow'.lastIndexOf('ello')", "7"},
      {"'hello mellow'.lastIndexOf('ello', 6)", "1"},
      {"'hello'.lastIndexOf('')", "5"},
      {"'héllo héllo'.lastIndexOf('é')", "7"},
      {"'MiXeD ÄÖ'.lowerAscii()", "\"mixed ÄÖ\""},
      {"'MiXeD äö'.upperAscii()", "\"MIXED äö\""},
      {"'a-b-c'.replace('-', '+')", "\"a+b+c\""},
      {"'a-b-c'.replace('-', '+', 1)", "\"a+b-c\""},
      {"'a-b-c'.replace('-', '+', 0)", "\"a-b-c\""},
      {"'ab'.replace('', '.')", "\".a.b.\""},
      {"'a,b,c'.split(',')", "[\"a\", \"b\", \"c\"]"},
      {"'a,b,c'.split(',', 2)", "[\"a\", \"b,c\"]"},
      {"'a,b,c'.split(',', 0)", "[]"},
      {"'héy'.split('')", "[\"h\", \"é\", \"y\"]"},
      {"''.split(',')", "[\"\"]"},
      {"'héllo'.substring(1)", "\"éllo\""},
      {"'héllo'.substring(1, 3)", "\"él\""},
      {"'hello'.substring(5)", "\"\""},
      {"'hello'.substring(6)", "error: index out of range: 6"},
      {"'hello'.substring(3, 2)", "error: invalid substring range"},
      {"' \\t héllo \\n\\u00a0'.trim()", "\"héllo\""},
      {"['a', 'b', 'c'].join()", "\"abc\""},
      {"['a', 'b', 'c'].join(', ')", "\"a, b, c\""},
      {"[].join('-')", "\"\""},
      {"dyn(['a', 1]).join()", "error: join"},
      {"strings.quote('say \"hi\"\\n')", "\"\\\"say \\\\\\\"hi\\\\\\\"\\\\n\\\"\""},
      {"'héllo'.reverse()", "\"olléh\""},
      {"'%s is %d years, %.2f%%'.format(['Ann', 42, 99.555])", "\"Ann is 42 years, 99.56%\""},
      {"'%s'.format([[1, 'a', true]])", "\"[1, a, true]\""},
      {"'%s'.format([{'b': 2, 'a': 1}])", "\"{a: 1, b: 2}\""},
      {"'%x %X %o %b'.format([255, 255, 8, 5])", "\"ff FF 10 101\""},
      {"'%x'.format(['hi'])", "\"6869\""},
      {"'%e'.format([1234.5])", "\"1.234500e+03\""},
      {"'%.3f'.format([123.4999])", "\"123.500\""},
      {"'%f'.format([1])", "\"1.000000\""},
      {"'%s'.format([1.5]) + '%s'.format([duration('1.5s')])", "\"1.51.5s\""},
      {"'%s'.format([timestamp('2024-01-02T03:04:05Z')])", "\"2024-01-02T03:04:05Z\""},
      {"'%d'.format(['a'])", "error: decimal clause can only be used on integers, was given string"},
      {"'%d'.format([duration('30m2s')])", "error: was given google.protobuf.Duration"},
      {"'%s %s'.format(['a'])", "error: index 1 out of range"},
      {"'%a'.format([1])", "error: could not parse formatting clause: unrecognized formatting clause \"a\""},
      {"'%E'.format([0.5])", "error: unrecognized formatting clause \"E\""},
      {"'%b'.format(['abc'])", "error: only integers and bools can be formatted as binary, was given string"},
      {"'%x'.format([0.5])", "error: can be formatted as hex, was given double"},
      {"'%o'.format(['a'])", "error: octal clause can only be used on integers"},
      {"'%f'.format([null])", "error: fixed-point clause can only be used on doubles, was given null_type"},
      {"'%s'.format([{1: 'value1', uint(2): 'value2', true: double('NaN')}])", "\"{1: value1, 2: value2, true: NaN}\""},
      {"'%s'.format([{'strKey': 'x', 6: duration('422s'), true: 42}])", "\"{6: 422s, strKey: x, true: 42}\""},
      {"'%s'.format([[double('NaN'), double('Infinity'), double('-Infinity')]])", "\"[NaN, Infinity, -Infinity]\""},
      {"'%d'.format([double('-Infinity')])", "\"-Infinity\""},
      {"'%.6e'.format([1052.032911275])", "\"1.052033e+03\""},
      {"'%.3f'.format([1.2345])", "\"1.234\""},
      {"'%%%s%%'.format(['text'])", "\"%text%\""},
      {"'bananananana'.lastIndexOf('nana', 7)", "6"},
      {"'ta©o©αT'.lastIndexOf('©α', 4)", "4"},
      {"'\\u180etext\\u200b'.trim() == '\\u180etext\\u200b'", "true"},
      {"'tacocat'.substring(49, 50)", "error: index out of range: 49"},
      {"'%f'.format([0.0/0.0])", "\"NaN\""},
  });
}

TEST_F(CelTest, StringsExtensionCanBeLeftOut) {
  Env bare(EnvOptions{.strings_extension = false});
  auto p = bare.Compile("'abc'.charAt(1)");
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().Message().find("undeclared reference to 'charAt'"), std::string::npos) << p.error().Message();
  EXPECT_TRUE(bare.Compile("'abc'.startsWith('a')").has_value());
}

TEST_F(CelTest, Conversions) {
  RunTable({
      {"int(42u)", "42"},
      {"int(18446744073709551615u)", "error: range error converting 18446744073709551615u to int"},
      {"int(-3.9)", "-3"},
      {"int(3.9)", "3"},
      {"int(1e19)", "error: range error"},
      {"int(0.0/0.0)", "error: range error"},
      {"int('-42')", "-42"},
      {"int('4x')", "error: cannot convert string \"4x\" to int"},
      {"int('')", "error: cannot convert"},
      {"int(timestamp('1970-01-01T00:01:40Z'))", "100"},
      {"uint(42)", "42u"},
      {"uint(-1)", "error: range error converting -1 to uint"},
      {"uint(3.7)", "3u"},
      {"uint(-0.5)", "error: range error"},
      {"uint(1e19)", "10000000000000000000u"},
      {"uint(6.022e23)", "error: range error"},
      {"string(-4.5e-3)", "\"-0.0045\""},
      {"bytes('\\377') == b'\\377'", "false"},
      {"dyn", "compile: undeclared reference to 'dyn'"},
      {"type(type) == type && type(dyn([1, 'one'])) == list", "true"},
      {"int(-9223372036854775808.0)", "error: range error"},
      {"uint('18446744073709551615')", "18446744073709551615u"},
      {"uint('-1')", "error: cannot convert"},
      {"double(3)", "3.0"},
      {"double(3u)", "3.0"},
      {"double('2.5e2')", "250.0"},
      {"double('-Infinity')", "-Inf"},
      {"double('abc')", "error: cannot convert string \"abc\" to double"},
      {"string(42)", "\"42\""},
      {"string(42u)", "\"42\""},
      {"string(1.5)", "\"1.5\""},
      {"string(1e21)", "\"1e+21\""},
      {"string(123456789.0)", "\"1.23456789e+08\""},
      {"string(100000.0)", "\"100000\""},
      {"string(0.000001)", "\"1e-06\""},
      {"string(true)", "\"true\""},
      {"string(b'h\\xc3\\xa9')", "\"hé\""},
      {"string(b'\\xff')", "error: invalid UTF-8"},
      {"string(timestamp('2024-03-10T07:30:15.250Z'))", "\"2024-03-10T07:30:15.25Z\""},
      {"string(duration('1m30.5s'))", "\"90.5s\""},
      {"string(duration('-1ns'))", "\"-0.000000001s\""},
      {"bytes('hé')", "b\"h\\xc3\\xa9\""},
      {"bool('true') && !bool('F') && bool('1')", "true"},
      {"bool('yes')", "error: cannot convert string \"yes\" to bool"},
      {"dyn(x.spec.replicas) + 1", "4"},
      {"type(x.spec.replicas)", "int"},
      {"type(x.status.big)", "uint"},
      {"type(ts)", "google.protobuf.Timestamp"},
      {"type(d) == google.protobuf.Duration", "true"},
      {"int(x.metadata.name)", "error: cannot convert string \"web-1\" to int"},
      {"int([])", "compile: found no matching overload for 'int' applied to '(list(dyn))'"},
  });
}

TEST_F(CelTest, TimestampsAndDurationsWithZones) {
  RunTable({
      {"ts", "timestamp(\"2024-03-10T07:30:15.25Z\")"},
      {"timestamp('2024-03-10T02:30:15-05:00') == timestamp('2024-03-10T07:30:15Z')", "true"},
      {"timestamp('2024-02-30T00:00:00Z')", "error: cannot convert"},
      {"timestamp('2024-03-10 07:30:15Z')", "error: cannot convert"},
      {"timestamp('0001-01-01T00:00:00Z')", "timestamp(\"0001-01-01T00:00:00Z\")"},
      {"timestamp('9999-12-31T23:59:59.999999999Z') + duration('1ns')", "error: timestamp out of range"},
      {"timestamp(0)", "timestamp(\"1970-01-01T00:00:00Z\")"},
      {"timestamp('0000-01-01T00:00:00Z')", "error: range"},
      {"timestamp('10000-01-01T00:00:00Z')", "error: range"},
      {"timestamp('0001-01-01T00:00:00Z') + duration('-1ns')", "error: range"},
      {"duration('320000000000s')", "error: range"},
      {"timestamp('2009-02-13T23:31:30Z').getDate('Australia/Sydney')", "14"},
      {"timestamp('2009-02-13T02:00:00Z').getDayOfMonth('America/St_Johns')", "11"},
      {"timestamp('2009-02-13T23:31:30Z').getHours('02:00')", "1"},
      {"timestamp('2009-02-13T23:31:30Z').getMinutes('Asia/Kathmandu')", "16"},
      {"timestamp('2009-02-13T23:31:30Z').getSeconds('-00:00')", "30"},
      {"timestamp('0001-01-01T00:00:01.000000001Z') + duration('-999999999ns')", "timestamp(\"0001-01-01T00:00:00.000000002Z\")"},
      {"ts.getFullYear()", "2024"},
      {"ts.getMonth()", "2"},
      {"ts.getDate()", "10"},
      {"ts.getDayOfMonth()", "9"},
      {"ts.getDayOfYear()", "69"},
      {"ts.getDayOfWeek()", "0"},
      {"ts.getHours()", "7"},
      {"ts.getMinutes()", "30"},
      {"ts.getSeconds()", "15"},
      {"ts.getMilliseconds()", "250"},
      // 07:30Z is 02:30 EST; New York moves to EDT at 07:00Z that day, so it is 03:30 there.
      {"ts.getHours('America/New_York')", "3"},
      {"(ts - duration('1h')).getHours('America/New_York')", "1"},
      {"ts.getHours('Asia/Kolkata')", "13"},
      {"ts.getMinutes('Asia/Kolkata')", "0"},
      {"ts.getHours('+05:30')", "13"},
      {"ts.getHours('-08:00')", "23"},
      {"ts.getDayOfWeek('-08:00')", "6"},
      {"ts.getDate('Pacific/Kiritimati')", "10"},
      {"ts.getHours('UTC')", "7"},
      {"ts.getHours('Mars/Olympus')", "error: unknown time zone \"Mars/Olympus\""},
      {"ts.getHours('+25:00')", "error: invalid time zone"},
      {"ts + duration('24h')", "timestamp(\"2024-03-11T07:30:15.25Z\")"},
      {"duration('1h') + ts", "timestamp(\"2024-03-10T08:30:15.25Z\")"},
      {"ts - duration('0.5s')", "timestamp(\"2024-03-10T07:30:14.75Z\")"},
      {"ts - timestamp('2024-03-10T00:00:00Z')", "duration(\"27015.25s\")"},
      {"timestamp('0001-01-01T00:00:00Z') - timestamp('9999-12-31T00:00:00Z')", "error: duration out of range"},
      {"d", "duration(\"5415.25s\")"},
      {"d.getHours()", "1"},
      {"d.getMinutes()", "90"},
      {"d.getSeconds()", "5415"},
      {"d.getMilliseconds()", "250"},
      {"duration('123.321456789s').getMilliseconds()", "321"},
      {"duration('-1.5s').getSeconds()", "-1"},
      {"timestamp('2009-02-13T23:31:30Z').getDayOfWeek()", "5"},
      {"duration('1h30m') == duration('5400s')", "true"},
      {"duration('-1.5h')", "duration(\"-5400s\")"},
      {"duration('1d')", "error: cannot convert string \"1d\" to duration"},
      {"duration('2562047h') + duration('2562047h')", "error: duration out of range"},
      {"d.getHours('UTC')", "compile: found no matching overload for 'getHours'"},
  });
}

TEST_F(CelTest, CheckerInfersOutputTypes) {
  struct TypeCase {
    const char* expr;
    const char* type;
  };
  for (const auto& c : std::vector<TypeCase>{
           {"x", "dyn"},
           {"x.metadata.name", "dyn"},
           {"x.metadata.name == 'a'", "bool"},
           {"s", "string"},
           {"s + 'x'", "string"},
           {"n * 2", "int"},
           {"m['a']", "int"},
           {"m", "map(string, int)"},
           {"[1, 2]", "list(int)"},
           {"[1, 'a']", "list(dyn)"},
           {"{'a': [1]}", "map(string, list(int))"},
           {"ts", "google.protobuf.Timestamp"},
           {"ts - ts", "google.protobuf.Duration"},
           {"[1].map(i, string(i))", "list(string)"},
           {"x.items.filter(i, true)", "list(dyn)"},
           {"size(x)", "int"},
           {"type(1)", "type(int)"},
           {"n > 1 ? 'a' : 'b'", "string"},
           {"n > 1 ? 'a' : 1", "dyn"},
           {"'a,b'.split(',')", "list(string)"},
           {"has(x.a)", "bool"},
           {"[]", "list(dyn)"},
           {"{}", "map(dyn, dyn)"},
           {"[[], [[]], [[[]]]]", "list(list(list(list(dyn))))"},
           {"[[[[]]], [], [1]]", "list(list(dyn))"},
           {"[[], [1]]", "list(list(int))"},
           {"([].map(i, i))[0]", "dyn"},
           {"[] + [1]", "list(int)"},
           {"{'a': []}", "map(string, list(dyn))"},
       }) {
    auto p = env_.Compile(c.expr);
    ASSERT_TRUE(p.has_value()) << c.expr << ": " << p.error().Message();
    EXPECT_EQ(p->OutputType().Name(), c.type) << c.expr;
  }
}

TEST_F(CelTest, CheckerRefusesWithPositions) {
  RunTable({
      {"nope", "compile: ERROR: <input>:1:1: undeclared reference to 'nope'"},
      {"x.a + nope.b", "compile: <input>:1:7: undeclared reference to 'nope'"},
      {"nofn(1)", "compile: undeclared reference to 'nofn'"},
      {"s.nofn()", "compile: undeclared reference to 'nofn'"},
      {"s + 1", "compile: <input>:1:3: found no matching overload for '_+_' applied to '(string, int)'"},
      {"n.startsWith('a')", "compile: found no matching overload for 'startsWith' applied to 'int.(string)'"},
      {"s.size(1)", "compile: found no matching overload for 'size'"},
      {"m.a.b", "compile: type 'int' does not support field selection"},
      {"m[1]", "compile: found no matching overload for '_[_]'"},
      {"!n", "compile: found no matching overload for '!_'"},
      {"n && true", "compile: found no matching overload for '_&&_'"},
      {"n ? 1 : 2", "compile: found no matching overload for '_?_:_'"},
      {"1 in n", "compile: found no matching overload for '@in'"},
      {"Msg{a: 1}", "compile: undeclared reference to 'Msg'"},
      {"1 +", "compile: ERROR: <input>:1:4: unexpected end of expression"},
      {"(1", "compile: <input>:1:3: syntax error: expected ')'"},
      {"1 2", "compile: <input>:1:3: syntax error: unexpected number"},
      {"if.a", "compile: <input>:1:1: reserved identifier: if"},
      {"var + 1", "compile: reserved identifier: var"},
      {"1 # 2", "compile: <input>:1:3: token recognition error at: '#'"},
      {"'ok' +\n  nope", "compile: <input>:2:3: undeclared reference to 'nope'"},
      {"", "compile: unexpected end of expression"},
  });
}

TEST_F(CelTest, CompileErrorShowsTheLineWithACaret) {
  auto p = env_.Compile("x.a && nope");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(),
            "ERROR: <input>:1:8: undeclared reference to 'nope' (in container '')\n"
            " | x.a && nope\n"
            " | .......^");
}

}  // namespace
}  // namespace torvane::cel
