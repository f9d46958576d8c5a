// Texts as workloads hold them (a ConfigMap's data entry, a chart's values entry), each with a
// secret written in a form of its own or with none: HTML pages and XML files, scripts that decode a
// file from base64, .npmrc files, certificate files as openssl writes them. The redaction's, Helm's
// and the assistant's tests run the same texts.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "lib/base/base64.h"
#include "src/kube/redact.h"
#include "tests/src/kube/base64_secrets.h"

namespace torvane::kube::testing {

// A file of tests/src/kube/testdata/redact (see redact_test.cpp for what each holds).
inline std::string RedactTestData(std::string_view name) {
  const char* root = std::getenv("TORVANE_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(root != nullptr ? root : ".") / "tests/src/kube/testdata/redact" / name,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `piece(i)` for i from 0 to n - 1, one after another.
inline std::string Times(int n, const std::function<std::string(int)>& piece) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece(i);
  return out;
}

// Base64 wrapped as base64(1) -w `width` writes it.
inline std::string WrappedAt(std::string_view b64, std::size_t width) {
  std::string out;
  for (std::size_t at = 0; at < b64.size(); at += width) out += std::string(b64.substr(at, width)) + "\n";
  return out;
}

struct HeldText {
  std::string name;
  std::string text;
  bool hidden;        // whether `value` must go; else it shows
  std::string value;  // the secret; for a harmless text, the text itself (it shows whole) or the part of
                      // it that must show where something else in it may go
};

// Pages as HTML writes them (attributes boolean, unquoted, single-quoted, blanks around "="; a
// script's raw text; a password field and a text area; a meta element; end tags left out or stray)
// and XML as configuration files write it (a value labelled by its element's own attribute, by a
// sibling "X-name" or a property list's <key>; elements named as HTML's void elements; a byte order
// mark first) or nested deep: each secret goes, and pages that hold none show whole.
inline std::vector<HeldText> PageTexts() {
  auto deep = [](std::string_view inner, int levels) {
    return Times(levels, [](int) { return "<c>"; }) + std::string(inner) + Times(levels, [](int) { return "</c>"; });
  };
  auto harmless = [](std::string name, std::string text) { return HeldText{std::move(name), text, false, text}; };
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  std::vector<HeldText> out = {
      {"a password field with a boolean attribute after its value",
       "<form><input type=\"password\" name=\"password\" value=\"S3cr3tP01\" required></form>", true, "S3cr3tP01"},
      {"a password field without quotes", "<form><input type=password name=password value=S3cr3tP02></form>", true,
       "S3cr3tP02"},
      {"single quotes and blanks around \"=\"", "<input type = 'password' name = 'password' value = 'S3cr3tP03'>",
       true, "S3cr3tP03"},
      {"a named password field after a script with a boolean attribute",
       "<head><script async src=\"/app.js\"></script></head>\n<body><input name=\"password\" value=\"S3cr3tP04\">",
       true, "S3cr3tP04"},
      {"a named password field after a checked box",
       "<input type=\"checkbox\" name=\"remember\" checked><input name=\"password\" value=\"S3cr3tP05\">", true,
       "S3cr3tP05"},
      {"a password field after a script whose text holds \"<\"",
       "<script>if (a<b && c>d) go();</script><input type=\"password\" name=\"password\" value=\"S3cr3tP06\">",
       true, "S3cr3tP06"},
      {"a password field without a name", "<input type=\"password\" id=\"pw\" value=\"S3cr3tP07\">", true,
       "S3cr3tP07"},
      {"a meta element named for a secret", "<head><meta name=\"api-key\" content=\"S3cr3tP08\"></head>", true,
       "S3cr3tP08"},
      {"a setting as an element's text", "<opts><opt>password=S3cr3tP09</opt></opts>", true, "S3cr3tP09"},
      {"an environment line as an element's text", "<env>DB_PASSWORD=S3cr3tP10</env>", true, "S3cr3tP10"},
      {"a flag as an element's text", "<array><string>--password=S3cr3tP11</string></array>", true, "S3cr3tP11"},
      {"a pair of elements 100 elements deep",
       deep("<property><name>db.password</name><value>S3cr3tP12</value></property>", 100), true, "S3cr3tP12"},
      {"a stray end tag first", "<config></oops><password>S3cr3tP13</password></config>", true, "S3cr3tP13"},
      {"a pair of elements 1,100 elements deep",
       deep("<property><name>db.password</name><value>S3cr3tP14</value></property>", 1100), true, "S3cr3tP14"},
      {"a secret element around 1,100 blocks", "<password>" + deep("S3cr3tP15", 1100) + "</password>", true,
       "S3cr3tP15"},
      harmless("600 rows without end tags, then a login form without values",
               "<table>" + Times(600, [](int i) { return "<tr><td>row " + std::to_string(i) + "<td>cell"; }) +
                   "</table><form><input type=\"text\" name=\"user\"><input type=\"password\" name=\"password\">"
                   "</form>"),
      harmless("1,100 nested blocks around a login form without values",
               Times(1100, [](int) { return "<div>"; }) + "<form><input type=password name=password></form>" +
                   Times(1100, [](int) { return "</div>"; })),
      {"Java's Properties.storeToXML",
       xml + "<!DOCTYPE properties SYSTEM \"http://java.sun.com/dtd/properties.dtd\">\n<properties>\n"
             "<entry key=\"db.user\">app</entry>\n<entry key=\"db.password\">S3cr3tP16</entry>\n</properties>\n",
       true, "S3cr3tP16"},
      {"hibernate.cfg.xml",
       "<hibernate-configuration><session-factory>\n"
       "  <property name=\"hibernate.connection.username\">app</property>\n"
       "  <property name=\"hibernate.connection.password\">S3cr3tP17</property>\n</session-factory>"
       "</hibernate-configuration>\n",
       true, "S3cr3tP17"},
      {".NET applicationSettings",
       xml + "<configuration><applicationSettings><App.Properties.Settings>\n"
             "  <setting name=\"DbPassword\" serializeAs=\"String\"><value>S3cr3tP18</value></setting>\n"
             "  <setting name=\"Mode\" serializeAs=\"String\"><value>fast</value></setting>\n"
             "</App.Properties.Settings></applicationSettings></configuration>\n",
       true, "S3cr3tP18"},
      {"Spring beans",
       "<beans><bean id=\"dataSource\" class=\"org.apache.commons.dbcp2.BasicDataSource\">\n"
       "  <property name=\"username\" value=\"app\"/>\n  <property name=\"password\"><value>S3cr3tP19</value></property>\n"
       "</bean></beans>\n",
       true, "S3cr3tP19"},
      {"a param element named for a token",
       "<params><param name=\"api_token\">S3cr3tP20</param><param name=\"mode\">fast</param></params>", true,
       "S3cr3tP20"},
      {"web.xml's context-param",
       "<web-app>\n  <context-param><param-name>db.password</param-name><param-value>S3cr3tP21</param-value>"
       "</context-param>\n  <context-param><param-name>db.user</param-name><param-value>app</param-value>"
       "</context-param>\n</web-app>\n",
       true, "S3cr3tP21"},
      {"web.xml's env-entry",
       "<web-app><env-entry><env-entry-name>dbPassword</env-entry-name><env-entry-type>java.lang.String"
       "</env-entry-type><env-entry-value>S3cr3tP22</env-entry-value></env-entry></web-app>",
       true, "S3cr3tP22"},
      {"a property list",
       xml + "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>\n"
             "  <key>Username</key><string>app</string>\n  <key>Password</key><string>S3cr3tP23</string>\n"
             "  <key>Port</key><integer>5432</integer>\n</dict></plist>\n",
       true, "S3cr3tP23"},
      {"a text area named password",
       "<form><textarea name=\"password\" rows=\"2\">S3cr3tP24</textarea><textarea name=\"note\">ok</textarea>"
       "</form>",
       true, "S3cr3tP24"},
      {"XML whose elements nest as HTML's paragraphs do not",
       xml + "<params><p><name>db.password</name><p>kept in the vault</p><value>S3cr3tP25</value></p></params>\n",
       true, "S3cr3tP25"},
      {"a byte order mark before the XML declaration",
       std::string("\xEF\xBB\xBF") + xml + "<configuration><appSettings>\n  <add key=\"DbPassword\" value=\"S3cr3tP26\"/>"
                                           "\n</appSettings></configuration>\n",
       true, "S3cr3tP26"},
      harmless("a rule-named attribute", "<p data-password-rules=\"min 8\">Use 8 characters or more</p>"),
      harmless("XML that labels values that are no secret",
               xml + "<config><entry key=\"db.user\">app</entry><param name=\"mode\">fast</param>"
                     "<context-param><param-name>db.host</param-name><param-value>db</param-value></context-param>"
                     "<dict><key>Username</key><string>app</string></dict></config>\n"),
      harmless("an HTML page, where a name labels the text of a text area alone",
               "<!DOCTYPE html>\n<html><body><form><button name=\"auth\" type=\"submit\">Sign in</button>"
               "<textarea name=\"comment\">Looks fine</textarea></form></body></html>\n"),
  };
  // XML elements named as HTML's void elements hold what stands up to their end tags: a pair in one
  // goes, though a harmless pair follows.
  for (std::string_view element : {"param", "source", "input", "meta", "link"}) {
    const std::string e(element);
    const std::string secret = "S3cr3tV" + e;
    out.push_back({"XML elements named " + e,
                   "<config><" + e + "><name>db.password</name><value>" + secret + "</value></" + e + "><" + e +
                       "><name>mode</name><value>fast</value></" + e + "></config>",
                   true, secret});
  }
  return out;
}

// An .env file whose base64 has no padding (its length a multiple of three).
inline std::string EnvFileUnpadded(std::string_view secret) {
  std::string env = "DB_HOST=db\nDB_USER=app\nDB_PASSWORD=" + std::string(secret) + "\n";
  while (env.size() % 3 != 0) env.insert(0, "#");
  return env;
}

// Scripts that decode an .env from base64 written in them, the run of base64 closed by a word that
// is base64 too (the word that ends a heredoc, more script after it or none, or one after the run on
// its line; the second heredoc of a line too).
inline std::vector<HeldText> ScriptTexts() {
  const std::string env = EnvFileUnpadded("S3cr3tS01");
  const std::string b64 = base::Base64Encode(env);
  const std::string part = Encoding(env, "S3cr3tS01");
  return {
      {"a heredoc closed by EOF", "cat <<EOF | base64 -d > .env\n" + b64 + "\nEOF\n", true, part},
      {"a heredoc wrapped at 76, closed by EOF", "base64 -d > .env <<EOF\n" + WrappedAt(b64, 76) + "EOF\n", true,
       Encoding(env, "S3cr3tS01", 76)},
      {"a heredoc closed by done", "base64 -d > .env <<done\n" + b64 + "\ndone\n", true, part},
      {"a heredoc closed by EOF, then fi", "if [ ! -f .env ]; then\n  base64 -d > .env <<EOF\n" + b64 + "\nEOF\nfi\n",
       true, part},
      {"a heredoc closed by 'EOF', then done",
       "for f in app worker; do\n  cat <<'EOF' | base64 -d > \"$f.env\"\n" + b64 + "\nEOF\ndone\n", true, part},
      {"a heredoc with tabs closed by EOF, then fi",
       "if true; then\n\tbase64 -d > .env <<-EOF\n\t" + b64 + "\n\tEOF\nfi\n", true, part},
      {"a word after the run on its line", "echo " + b64 + " EOF | base64 -d > .env\n", true, part},
      {"the second heredoc of a line, then fi",
       "if [ ! -f .env ]; then\ncat <<A <<B | tail -n +2 | base64 -d > .env\n# the first is a note\nA\n" + b64 +
           "\nB\nfi\n",
       true, part},
      {"the second heredoc of a line, the first holding an operator of its own, then done",
       "for f in app; do\ncat <<A <<'B' | base64 -d > \"$f.env\"\nsee <<C\nA\n" + b64 + "\nB\ndone\n", true, part},
      {"a heredoc, then a last line of operators without a line break after their words",
       "base64 -d > .env <<EOF\n" + b64 + "\nEOF\necho <<a <<'a << <<a ", true, part},
  };
}

// HTML fragments (a root that is one of HTML's elements, no <html> around it) read as HTML: an
// <input> is void, so the text after it is its parent's, and a button's text is no value. Elements
// labelled by a name whose last word says the value describes the secret (a hint, a label, a
// pattern), in XML and in lines: their text shows; one that ends on a secret word, or whose value
// reads as a random string, still goes.
inline std::vector<HeldText> FragmentTexts() {
  auto harmless = [](std::string name, std::string text) { return HeldText{std::move(name), text, false, text}; };
  std::vector<HeldText> out = {
      harmless("a field of a form: a label, a password input, a hint after it",
               "<div class=\"field\"><label for=\"pw\">Password</label><input type=\"password\" name=\"password\" "
               "id=\"pw\"> Use twelve or more characters</div>"),
      {"a form with a hidden token, a greeting after it",
       "<form action=\"/login\"><input type=\"hidden\" name=\"csrf_token\" value=\"{{ csrf }}\"> Please sign in "
       "</form>",
       false, " Please sign in "},
      harmless("a button named password", "<div><button name=\"password\">Change password</button></div>"),
      harmless("a check box named for a token inside its label",
               "<label><input type=\"checkbox\" name=\"remember_token\"> Remember me</label>"),
      harmless("an Android string resource for a hint",
               "<resources>\n  <string name=\"password_hint\">Enter your password</string>\n</resources>\n"),
      harmless(".resx data for a label",
               "<root>\n  <data name=\"PasswordLabel\" xml:space=\"preserve\"><value>Your password</value></data>\n"
               "</root>\n"),
      harmless("a log4j2 property for a pattern",
               "<Configuration>\n  <Properties>\n    <Property name=\"token.pattern\">%d %p %m%n</Property>\n"
               "  </Properties>\n</Configuration>\n"),
      harmless("properties that describe a password",
               "login.password.hint=Enter your password\nlogin.password.label=Your password\n"
               "login.token.error=The token has expired\n"),
      {"a hint name that ends on a secret word", "password_hint_token=S3cr3tL01\n", true, "S3cr3tL01"},
      {"a hint that reads as a random string",
       "<resources><string name=\"password_hint\">S3cr3tL02Xk9fP2mQ</string></resources>", true, "S3cr3tL02Xk9fP2mQ"},
  };
  // Fragments whose root is one of HTML's elements: a password input is void there.
  for (std::string_view root : {"span", "p", "section", "table", "template", "fieldset", "li", "nav"}) {
    const std::string r(root);
    const std::string page =
        "<" + r + "><input type=\"password\" name=\"password\"> Forgot it? Ask the admin</" + r + ">";
    out.push_back(harmless("a fragment in <" + r + ">", page));
  }
  return out;
}

// Names whose last word says the value describes the secret (a hint, a label, a prompt, a
// placeholder, a pattern, an error) show a value that reads as prose: two words or more, a pattern,
// a placeholder. One word under such a name is the secret as often as not ("hunter2", "Summer2024!"),
// and "text" and "message" name the secret itself ("SECRET_TEXT", "secret_message"): both go.
inline std::vector<HeldText> DescriptionTexts() {
  auto harmless = [](std::string name, std::string text) { return HeldText{std::move(name), text, false, text}; };
  return {
      {"SECRET_TEXT", "SECRET_TEXT=Autumn2025!\n", true, "Autumn2025!"},
      {"PASSWORD_TEXT", "export PASSWORD_TEXT=hunter2\n", true, "hunter2"},
      {"secret_message", "secret_message: correct-horse-battery-staple\n", true, "correct-horse-battery-staple"},
      {"passwordText in JSON", "{\"passwordText\": \"Summer2024!\"}", true, "Summer2024!"},
      {"a prompt's one word", "admin_password_prompt: \"Tr0ub4dor&3\"\n", true, "Tr0ub4dor&3"},
      {"an error's one word", "password_error: \"letmein\"\n", true, "letmein"},
      {"a hint's one word", "password_hint: P@ssw0rd!2024\n", true, "P@ssw0rd!2024"},
      {"a label's token of letters", "token_label=abcdefghijklmnop\n", true, "abcdefghijklmnop"},
      {"an Android label of one word", "<resources><string name=\"password_label\">Password</string></resources>", true,
       "Password"},
      {"properties' label of one word", "login.password.label=Password\n", true, "Password"},
      {"a shell variable's hint before a command", "PASSWORD_HINT=hunter2 ./run\n", true, "hunter2"},
      harmless("a hint in words", "password_hint: At least twelve characters\n"),
      harmless("a pattern", "passwordPattern: \"^(?=.*\\\\d).{12,}$\"\n"),
      harmless("a placeholder in angle brackets", "password_placeholder: \"<your password>\"\n"),
      harmless("a mask for a placeholder", "PASSWORD_PLACEHOLDER=********\n"),
      harmless("a prompt in words", "token_prompt: Paste the token from your dashboard\n"),
      harmless("a log4j2 pattern of one word",
               "<Configuration><Properties><Property name=\"token.pattern\">%d%m%n"
               "</Property></Properties></Configuration>\n"),
  };
}

// XML that does not start the text: written by a heredoc (its lines indented or not), after a
// comment or a title line, in a Dockerfile's `RUN printf '…'` (its line breaks written "\n") or in
// `echo '…' > f`. Eight pairs of a label and a value, each in every wrapper, and elements named
// for a secret wherever they stand on a line: each secret goes.
inline std::vector<HeldText> EmbeddedMarkupTexts() {
  struct Pair {
    std::string name;
    std::vector<std::string> lines;  // "V" stands for the secret
  };
  const std::vector<Pair> pairs = {
      {"<password>",
       {"<settings>", "  <servers>", "    <server>", "      <id>nexus</id>", "      <username>ci</username>",
        "      <password>V</password>", "    </server>", "  </servers>", "</settings>"}},
      {"<add key value>",
       {"<configuration>", "  <appSettings>", "    <add key=\"ApiKey\" value=\"V\"/>", "  </appSettings>",
        "</configuration>"}},
      {"<property name value>",
       {"<beans>", "  <bean id=\"dataSource\" class=\"org.apache.commons.dbcp2.BasicDataSource\">",
        "    <property name=\"password\" value=\"V\"/>", "  </bean>", "</beans>"}},
      {"<entry key>",
       {"<properties>", "  <entry key=\"db.user\">app</entry>", "  <entry key=\"db.password\">V</entry>",
        "</properties>"}},
      {"a property list's <key>",
       {"<plist version=\"1.0\">", "<dict>", "  <key>Password</key>", "  <string>V</string>", "</dict>", "</plist>"}},
      {"<name> and <value>",
       {"<configuration>", "  <property>", "    <name>db.password</name>", "    <value>V</value>", "  </property>",
        "</configuration>"}},
      {"<param-name> and <param-value>",
       {"<web-app>", "  <context-param>", "    <param-name>db.password</param-name>",
        "    <param-value>V</param-value>", "  </context-param>", "</web-app>"}},
      {"Spring's <value>",
       {"<beans>", "  <bean id=\"dataSource\">", "    <property name=\"password\">", "      <value>V</value>",
        "    </property>", "  </bean>", "</beans>"}},
  };
  auto joined = [](const std::vector<std::string>& lines, std::string_view indent, std::string_view sep,
                   const std::string& secret) {
    std::string out;
    for (const std::string& l : lines) {
      std::string line = l;
      if (const std::size_t v = line.find(">V<"); v != std::string::npos) line.replace(v + 1, 1, secret);
      if (const std::size_t v = line.find("\"V\""); v != std::string::npos) line.replace(v + 1, 1, secret);
      out += std::string(indent) + line + std::string(sep);
    }
    return out;
  };
  struct Wrapper {
    std::string name;
    std::function<std::string(const std::vector<std::string>&, const std::string&)> wrap;
  };
  const std::vector<Wrapper> wrappers = {
      {"cat > f <<EOF",
       [&](const auto& l, const auto& s) {
         return "cat > /etc/app/app.xml <<EOF\n" + joined(l, "", "\n", s) + "EOF\n";
       }},
      {"an indented <<'EOF'",
       [&](const auto& l, const auto& s) {
         return "cat > /etc/app/app.xml <<'EOF'\n" + joined(l, "    ", "\n", s) + "EOF\nchmod 600 /etc/app/app.xml\n";
       }},
      {"a comment line first",
       [&](const auto& l, const auto& s) {
         return "# managed by config-sync; do not edit\n" + joined(l, "", "\n", s);
       }},
      {"a title line first",
       [&](const auto& l, const auto& s) { return "Settings of the build agents\n\n" + joined(l, "", "\n", s); }},
      {"a Dockerfile's RUN printf",
       [&](const auto& l, const auto& s) {
         return "FROM alpine:3.19\nRUN printf '" + joined(l, "", "\\n", s) + "' > /etc/app/app.xml\nUSER app\n";
       }},
      {"echo '...' > f",
       [&](const auto& l, const auto& s) { return "echo '" + joined(l, "", "\n", s) + "' > /etc/app/app.xml\n"; }},
  };
  std::vector<HeldText> out;
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    for (std::size_t w = 0; w < wrappers.size(); ++w) {
      const std::string secret = "S3cr3tX" + std::to_string(p) + std::to_string(w);
      out.push_back(
          {pairs[p].name + " in " + wrappers[w].name, wrappers[w].wrap(pairs[p].lines, secret), true, secret});
    }
  }
  out.push_back({"Tomcat's <Parameter> after a comment line",
                 "# managed by config-sync\n<Context>\n  <Parameter name=\"db.password\" value=\"S3cr3tX90\" "
                 "override=\"false\"/>\n</Context>\n",
                 true, "S3cr3tX90"});
  out.push_back({"an element named for a secret in a sed command",
                 "sed -i 's|<password>.*</password>|<password>S3cr3tX91</password>|' ~/.m2/settings.xml\n", true,
                 "S3cr3tX91"});
  out.push_back({"an element named for a secret in a YAML value",
                 "steps:\n  - run: echo \"<secret>S3cr3tX92</secret>\" >> vault.xml\n", true, "S3cr3tX92"});
  out.push_back({"a heredoc of XML after the first of its line",
                 "cat <<A > a.txt <<B\nnothing here\nA\n<settings><servers><server><password>S3cr3tX93</password>"
                 "</server></servers></settings>\nB\n",
                 true, "S3cr3tX93"});
  return out;
}

// Markup opened wherever a text opens it. A generated table: each pair of a label and a secret as
// markup writes it, in each wrapper a text puts markup in (the whole value, a heredoc and one of
// "<<-" indented with tabs, after a comment or a line of HTML, echo's and printf's arguments in
// either quote with their escapes, an assignment, a Dockerfile's ENV, a here-string, a command after
// "&&" or ";", a properties value, a JSON string and a JSON log line, a Helm template's argument
// list), under a root named as one of HTML's elements and under one that is not: each secret goes.
// Then the forms as users wrote them: an Odoo data file, Android preferences, a README whose logo
// line is HTML, a second root after a first that closed on its line, XML whose elements bear the
// names of HTML's captions.
inline std::vector<HeldText> OpenedMarkupTexts() {
  struct Form {
    std::string name;
    std::vector<std::string> lines;  // "V" stands for the secret
  };
  const std::vector<Form> forms = {
      {"name and value attributes", {"<property name=\"password\" value=\"V\"/>"}},
      {"key and value attributes", {"<add key=\"ApiKey\" value=\"V\"/>"}},
      {"name and value children", {"<property>", "<name>db.password</name>", "<value>V</value>", "</property>"}},
      {"param-name and param-value",
       {"<context-param>", "<param-name>db.password</param-name>", "<param-value>V</param-value>", "</context-param>"}},
      {"a property list's key and string", {"<dict>", "<key>Password</key>", "<string>V</string>", "</dict>"}},
      {"an element named for a secret", {"<password>V</password>"}},
      {"an HTML password input", {"<input type=\"password\" name=\"password\" value=\"V\">"}},
      {"an element labelled by its key", {"<entry key=\"db.password\">V</entry>"}},
      {"an element labelled by its name", {"<field name=\"password\">V</field>"}},
  };
  const std::vector<std::string> html_roots = {"data",    "map",      "table",  "form", "a",
                                               "section", "template", "object", "menu"};
  const std::vector<std::string> xml_roots = {"configuration", "settings",  "properties", "beans",      "web-app",
                                              "plist",         "resources", "odoo",       "preferences"};
  // A line of markup with the secret in place of "V".
  auto with_secret = [](std::string line, const std::string& secret) {
    if (const std::size_t v = line.find(">V<"); v != std::string::npos) line.replace(v + 1, 1, secret);
    if (const std::size_t v = line.find("\"V\""); v != std::string::npos) line.replace(v + 1, 1, secret);
    return line;
  };
  // A text with its backslashes and double quotes escaped, as a shell's double-quoted string holds it.
  auto escaped = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  };
  using Lines = std::vector<std::string>;
  struct Wrapper {
    std::string name;
    std::function<std::string(const Lines&)> wrap;  // of the markup's lines, the secret in place
  };
  // The lines joined by `sep`, each after `indent`.
  auto lines_of = [](const Lines& l, std::string_view sep, std::string_view indent = "") {
    std::string out;
    for (std::size_t i = 0; i < l.size(); ++i) out += (i > 0 ? std::string(sep) : "") + std::string(indent) + l[i];
    return out;
  };
  const std::vector<Wrapper> wrappers = {
      {"the whole value", [&](const Lines& l) { return lines_of(l, "\n") + "\n"; }},
      {"cat > f <<EOF",
       [&](const Lines& l) { return "cat > /etc/app/app.xml <<EOF\n" + lines_of(l, "\n") + "\nEOF\n"; }},
      {"<<-EOF indented with tabs",
       [&](const Lines& l) {
         return "if true; then\n\tcat > /etc/app/app.xml <<-EOF\n" + lines_of(l, "\n", "\t") + "\n\tEOF\nfi\n";
       }},
      {"a comment line first", [&](const Lines& l) { return "# managed by config-sync\n" + lines_of(l, "\n") + "\n"; }},
      {"a line of HTML first",
       [&](const Lines& l) {
         return "<p align=\"center\"><img src=\"logo.png\"></p>\n\ncat > /etc/app/app.xml <<EOF\n" + lines_of(l, "\n") +
                "\nEOF\n";
       }},
      {"echo '...'", [&](const Lines& l) { return "echo '" + lines_of(l, "\n") + "' > /etc/app/app.xml\n"; }},
      {"echo \"...\" with escaped quotes",
       [&](const Lines& l) { return "echo \"" + escaped(lines_of(l, "")) + "\" > /etc/app/app.xml\n"; }},
      {"echo -e with \\n",
       [&](const Lines& l) { return "echo -e \"" + escaped(lines_of(l, "\\n")) + "\" > /etc/app/app.xml\n"; }},
      {"printf '...' with \\n after &&",
       [&](const Lines& l) {
         return "RUN mkdir -p /etc/app && printf '" + lines_of(l, "\\n") + "' > /etc/app/app.xml\n";
       }},
      {"printf's argument after its format",
       [&](const Lines& l) { return "printf '%s\\n' \"" + escaped(lines_of(l, "")) + "\" > /etc/app/app.xml\n"; }},
      {"an exported assignment", [&](const Lines& l) { return "export APP_CONFIG='" + lines_of(l, "") + "'\n"; }},
      {"a Dockerfile's ENV",
       [&](const Lines& l) { return "FROM alpine\nENV APP_CONFIG=\"" + escaped(lines_of(l, "")) + "\"\nUSER app\n"; }},
      {"a here-string", [&](const Lines& l) { return "tee /etc/app/app.xml <<< '" + lines_of(l, "") + "'\n"; }},
      {"a command after \";\"",
       [&](const Lines& l) { return "cd /etc/app; echo '" + lines_of(l, "") + "' > app.xml; cd -\n"; }},
      {"a properties value after \"=\"", [&](const Lines& l) { return "app.config=" + lines_of(l, "") + "\n"; }},
      {"a JSON string",
       [&](const Lines& l) {
         return boost::json::serialize(boost::json::object{{"config", lines_of(l, "\n")}});
       }},
      {"a JSON log line",
       [&](const Lines& l) {
         return "2026-05-01T10:00:00Z INFO " +
                boost::json::serialize(boost::json::object{{"msg", "loaded " + lines_of(l, "\n")}}) + " done\n";
       }},
      {"a Helm template's argument list",
       [&](const Lines& l) {
         return "args: [\"-c\", \"echo '" + escaped(lines_of(l, "")) + "' > /etc/app/app.xml\"]\n{{- end }}\n";
       }},
  };
  std::vector<HeldText> out;
  for (std::size_t f = 0; f < forms.size(); ++f) {
    for (std::size_t w = 0; w < wrappers.size(); ++w) {
      for (const bool html : {true, false}) {
        const std::string& root = (html ? html_roots : xml_roots)[f % html_roots.size()];
        const std::string secret = "S3cr3tG" + std::to_string(f) + "w" + std::to_string(w) + (html ? "h" : "x");
        Lines lines = {"<" + root + ">"};
        for (const std::string& line : forms[f].lines) lines.push_back("  " + with_secret(line, secret));
        lines.push_back("</" + root + ">");
        out.push_back(
            {forms[f].name + " in <" + root + "> in " + wrappers[w].name, wrappers[w].wrap(lines), true, secret});
      }
    }
  }
  const std::vector<HeldText> written = {
      {"an Odoo data file",
       "<data>\n  <record id=\"admin\" model=\"res.users\">\n    <field name=\"login\">admin</field>\n"
       "    <field name=\"password\">S3cr3tO01</field>\n  </record>\n</data>\n",
       true, "S3cr3tO01"},
      {"Android shared preferences",
       "<map>\n    <string name=\"api_token\">S3cr3tO02</string>\n    <boolean name=\"first_run\" value=\"false\" />\n"
       "</map>\n",
       true, "S3cr3tO02"},
      {"a table of columns", "<table><column name=\"password\">S3cr3tO03</column></table>", true, "S3cr3tO03"},
      {"a form of fields", "<form><field name=\"password\">S3cr3tO04</field></form>", true, "S3cr3tO04"},
      {"entries in <a>", "<a><entry key=\"password\">S3cr3tO05</entry></a>", true, "S3cr3tO05"},
      {"a README whose logo line is HTML",
       "<p align=\"center\"><img src=\"logo.png\"></p>\n\n# app\n\nConfigure it:\n\n```\ncat > app.xml <<EOF\n"
       "<properties><entry key=\"db.password\">S3cr3tO06</entry></properties>\nEOF\n```\n",
       true, "S3cr3tO06"},
      {"echo \"...\" cut at its escaped quote before",
       "echo \"<properties><entry key=\\\"db.password\\\">S3cr3tO07</entry></properties>\" > f\n", true, "S3cr3tO07"},
      {"docker run -e",
       "docker run -e APP_CONFIG='<configuration><add key=\"ApiKey\" value=\"S3cr3tO08\"/></configuration>' app\n",
       true, "S3cr3tO08"},
      {"curl -d",
       "curl -d '<configuration><add key=\"ApiKey\" value=\"S3cr3tO09\"/></configuration>' https://api.example\n", true,
       "S3cr3tO09"},
      {"a command string JSON-escaped",
       "{\"cmd\": \"sh -c \\\"printf '<settings><password>S3cr3tO10</password></settings>' > s.xml\\\"\"} trailing\n",
       true, "S3cr3tO10"},
      {"a second root after a first closed on its line",
       "<label>Password</label><input type=\"password\" name=\"password\" value=\"S3cr3tO11\">\n", true, "S3cr3tO11"},
      {"a table of columns cut off", "<table><column name=\"password\">S3cr3tO13", true, "S3cr3tO13"},
      {"preferences cut off after a line", "Saved preferences:\n<map><string name=\"api_token\">S3cr3tO14", true,
       "S3cr3tO14"},
      {"a second root after a line of text",
       "Sign in below.\n<label>Password</label><input type=\"password\" name=\"password\" value=\"S3cr3tO12\">\n", true,
       "S3cr3tO12"},
      // In XML the names of HTML's captions are names like any other.
      {"settings of options", "<settings>\n  <option name=\"password\">S3cr3tO15</option>\n</settings>\n", true,
       "S3cr3tO15"},
      {"a configuration's labelled button", "<config><button name=\"token\">S3cr3tO16</button></config>", true,
       "S3cr3tO16"},
  };
  out.insert(out.end(), written.begin(), written.end());
  return out;
}

// Texts that hold no secret, though they look like markup or name one: help texts and notes whose
// placeholders ("<token>", "<password-file>", "<T>") are no markup and hide nothing after them, HTML
// fragments, captions named for a secret, labels and hints that read as prose, markup in an echo
// that names no secret. Each shows whole.
inline std::vector<HeldText> HarmlessMarkupTexts() {
  auto harmless = [](std::string name, std::string text) { return HeldText{std::move(name), text, false, text}; };
  return {
      harmless("options whose first starts with a placeholder",
               "Options:\n<password-file>  path to a file that holds the password\n  --verbose   print more detail\n"),
      harmless("a note whose line starts with <token>",
               "Before you start:\n<token> must be set in the environment\nThen open the dashboard.\n"),
      harmless("a text that starts with a placeholder",
               "<token> is the token of your registry.\nRun the installer next.\n"),
      harmless("a usage line of placeholders", "Usage: app login --user <user> <password-file> [--timeout <T>]\n"),
      harmless("Helm notes with placeholders",
               "1. Open the dashboard at http://<host>:8080/ and sign in.\n2. Paste <token> where it asks for it.\n"
               "3. Rotate <token> every 90 days.\n"),
      harmless("generic types in prose", "Returns a List<T> or a Map<K, V> of the items.\n"),
      harmless("a label and a password field without a value",
               "<label for=\"pw\">Password</label><input type=\"password\" name=\"password\" id=\"pw\">"),
      harmless(
          "a README's logo line, then prose with a placeholder",
          "<p align=\"center\"><img src=\"logo.png\"></p>\n\nSet <token> to your registry's token, then run make.\n"),
      harmless("captions named for a secret",
               "<div><a href=\"/reset\" name=\"password\">Forgot your password?</a><button name=\"token\">Copy the "
               "token</button><select name=\"auth\"><option>Single sign-on</option></select></div>"),
      harmless("labels and hints in prose",
               "<resources>\n  <string name=\"password_label\">Your password</string>\n"
               "  <string name=\"token_hint\">Paste the token from your dashboard</string>\n</resources>\n"),
      harmless("a page's prose around a placeholder named for a secret",
               "<div><p>Use <password-file> to name the file that holds it.</p><p>Keep <token> out of logs.</p></div>"),
      harmless("XML in an echo that names no secret",
               "echo '<configuration><add key=\"Mode\" value=\"fast\"/></configuration>' > /etc/app/app.xml\n"),
  };
}

// .npmrc files whose registry settings carry a token or a password ("//host/:_authToken"), as
// written and in base64 one to five times over.
inline std::vector<HeldText> NpmrcTexts() {
  const std::string token = "registry=https://registry.example.com/\n//registry.example.com/:_authToken=S3cr3tN01\n"
                            "always-auth=true\n";
  const std::string password = "//registry.example.com/npm/:username=ci\n"
                               "//registry.example.com/npm/:_password=S3cr3tN02\n";
  std::vector<HeldText> out = {{"an .npmrc with a registry's token", token, true, "S3cr3tN01"},
                               {"an .npmrc with a registry's password", password, true, "S3cr3tN02"}};
  std::string text = token;
  std::string part = "S3cr3tN01";
  for (int level = 1; level <= 5; ++level) {
    const std::string encoded = base::Base64Encode(text);
    part = Encoding(text, part);
    text = encoded;
    out.push_back({"an .npmrc in base64 " + std::to_string(level) + " times", text, true, part});
  }
  return out;
}

// A certificate file as `openssl pkcs12 -nokeys` writes it: "Bag Attributes" with a localKeyID and a
// friendlyName, then subject= and issuer= lines before the PEM. It holds no secret.
inline std::vector<HeldText> CertificateFileTexts() {
  const std::string file = RedactTestData("cert-bag-attributes.pem");
  const std::string b64 = base::Base64Encode(file);
  return {{"a certificate file as openssl writes it", file, false, file},
          {"the base64 of a certificate file as openssl writes it", b64, false, b64},
          {"the base64 of a certificate file wrapped at 76", WrappedAt(b64, 76), false, WrappedAt(b64, 76)}};
}

// All of the above.
inline std::vector<HeldText> AllHeldTexts() {
  std::vector<HeldText> out;
  for (auto&& texts : {PageTexts(), FragmentTexts(), DescriptionTexts(), EmbeddedMarkupTexts(), OpenedMarkupTexts(),
                       HarmlessMarkupTexts(), ScriptTexts(), NpmrcTexts(), CertificateFileTexts()}) {
    out.insert(out.end(), texts.begin(), texts.end());
  }
  return out;
}

// The texts as the entries of a map (a ConfigMap's data, a chart's values), "text-N" for the Nth.
inline std::string EntryName(std::size_t n) { return "text-" + std::to_string(n); }
inline boost::json::object AsEntries(const std::vector<HeldText>& texts) {
  boost::json::object out;
  for (std::size_t n = 0; n < texts.size(); ++n) out[EntryName(n)] = texts[n].text;
  return out;
}

// What is wrong with `shown`, the text as a reader is shown it: its secret shows or no marker stands
// in its place, or a harmless text changed (or lost the part that must show); "" when nothing is.
inline std::string WrongIn(const HeldText& t, std::string_view shown) {
  if (!t.hidden && t.value == t.text) return shown == t.text ? "" : "changed: " + std::string(shown);
  if (!t.hidden) {
    return shown.find(t.value) != std::string_view::npos ? "" : "hides " + t.value + ": " + std::string(shown);
  }
  if (shown.find(t.value) != std::string_view::npos) return "shows " + t.value + ": " + std::string(shown);
  return shown.find(kRedactedText) == std::string_view::npos ? "holds no marker: " + std::string(shown) : "";
}

}  // namespace torvane::kube::testing
