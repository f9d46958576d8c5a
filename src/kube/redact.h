// The one redaction of secrets, for Helm values and notes shown to the user and for every object the
// AI assistant is shown (the Explain prompt, the assistant's object reads): it alone decides whether
// a value under a name, or a part of a text, is a secret.
//
// Three senses, each where it applies:
// - Names. A name (a flag's, a variable's, a key's, an element's) is split into words at every
//   character that is no letter or digit and where camel case starts a word, and read around its
//   last secret word: password, passwd, pass, pwd, pw, secret, token, credential(s), auth,
//   authorization, pat (a personal access token), pin; cookie, salt, jwt, hmac, license only as the
//   name's last word ("sessionCookie", not "cookieDomain"); or "key" unless the word before makes it
//   a table's, a scheduler's or a public key ("--sort-key", "topologyKey", "PUBLIC_KEY") or a
//   Secret's entry ("passwordKey"). Secret words match as whole words only: "tokenizer", "passive",
//   "bypass" and "monkey" name nothing. Other words may say the value is about the secret rather
//   than the secret: after it a file, a path, a TTL, a count, a name, a mode, rules, a source, an
//   issuer or audience ("--token-ttl", "SECRET_NAME", "--credential-source"); before it a switch, a
//   bound, a digest or an existing object ("--no-password", "MAX_TOKENS", "checksum/secret",
//   "existingSecret"); "secret" after what a Secret holds names that Secret ("passwordSecret"). Such
//   a word lets the value show only when the value looks like what it names, strictly: a path (a
//   bare file name only with a known extension) for a file, a number for a bound, a digest of a
//   known hash's length for a checksum, a header's name for a header, words for a mode, two words or
//   more for rules ("data-password-rules=\"min 8\""), a Kubernetes name for a Secret's. A last word
//   that says the value is text about the secret (hint, label, placeholder, prompt, title, help,
//   description, pattern, error) lets it show when it reads as prose: two words or more, a pattern
//   ("^.{12,}$", "%d %p %m%n") or a placeholder ("<your password>", "********"), never one word
//   ("passwordHint: hunter2" goes); "text" and "message" are no such words ("SECRET_TEXT" names the
//   secret); "password_hint_token" ends on a secret word.
//   "PASSWORD_FILE=/run/pw" shows, "PASSWORD_FILE=hunter2.abc" does not. Key material shows an
//   absolute path ("--tls-key /etc/pki/tls.key"); "secret_id" is Vault's credential, no ID. Below a
//   member whose name names a secret, a member whose own name names none holds a part of that
//   secret ("auth: {user: u}").
// - Formats. A text is read by its format where it has one, besides the line-based rule below: YAML
//   and JSON by their structure (keys below keys, a value on the line below its key or over several
//   lines, JSON held in a JSON string, argument and environment lists written as text), XML and
//   HTML as HTML's tokenizer reads them, each root as XML (in a text that declares itself XML, or
//   when the root is none of HTML's elements) without HTML's void elements and end tags left out, or
//   as HTML (a fragment such as "<div>…</div>"), which decides how it is parsed, never what is
//   judged ("<password>V</password>", "<add key="DbPassword" value="V"/>", "<input type=password
//   value=V required>", "<textarea name=password>V</textarea>", "<meta name="api-key" content="V">",
//   "<name>db.password</name><value>V</value>" and "<param-name>…</param-name><param-value>V
//   </param-value>" at any depth, "<entry key="db.password">V</entry>" and any element labelled by
//   its own name or key but HTML's captions ("<button name=password>Change it</button>"),
//   "<property name="password"><value>V</value></property>", a property list's
//   "<key>Password</key><string>V</string>", an element's text by the line-based rule, each edit
//   within the value it replaces); markup is read wherever it opens ("<?xml", "<!DOCTYPE", a start
//   tag whose element closes itself or closes later in the text or that has an attribute with a
//   value, at a line's start or after "=", a quote, a blank, a closed root: in a heredoc, after
//   other lines, in an assignment, an echo's or a printf's argument, a here-string), a quoted
//   string's as what its escapes stand for ("\"", "\n"), up to where its root element closes; a
//   placeholder ("<token>", "<password-file>") is no markup and hides nothing; an element of one
//   line named for a secret is judged anywhere),
//   TOML and INI ("password =\"V\""), properties with continued lines, .npmrc (a registry's
//   "//host/:_authToken=V", judged by the name after the last "/" or ":"), .netrc and .pgpass. A
//   text that does not parse gets the line-based rule alone. Texts held in texts are read so four
//   formats deep; a text deeper than that which has a format of its own is withheld whole, as what
//   its format holds goes unread. A text in base64 (a kubeconfig, a private key's base64 encoded
//   once more, an .env that a script decodes, up to the word closing its heredoc, any heredoc of
//   its line) is read as a text once more, one format deeper, and withheld whole when anything in
//   it would be.
// - Shapes. Values that are credentials by their shape under any name: PEM and PuTTY private keys,
//   a PEM private key in base64 (a bundle of a certificate and its key too, lines before its BEGIN
//   too, wrapped at any width, with blanks before its line breaks or "> " quoting its lines; a
//   certificate shows, its padding too, and so does a certificate file as openssl writes it, its
//   localKeyID a key's ID), JSON Web Tokens, private JSON Web Keys,
//   tokens with a well-known prefix (GitHub, GitLab, Slack, AWS access key IDs, Stripe), signatures
//   of signed URLs, a Slack webhook's path, the password of a Go MySQL DSN.
//
// Pure functions; safe from any thread.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace torvane::kube {

// The marker that replaces a withheld value (the one the Secrets cache and Helm values use too,
// kRedactedValue and kHelmRedacted).
inline constexpr std::string_view kRedactedText = "torvane:redacted";
// The marker that replaces a whole text whose readings would cost more than a few passes over it
// for each of its bytes: it is withheld unread (fail closed), and the daemon's log says so once.
inline constexpr std::string_view kTooCostlyText = "torvane:redacted (too costly to read)";

// Whether a flag's name (without its dashes), a variable's name or a key names a secret whatever the
// value written under it looks like (see above): "password" does, "PASSWORD_FILE" and "existingSecret"
// do not (their values show when they look like a path and a Secret's name).
bool namesSecret(std::string_view name);

// How a text is read. kText: a text of its own (a command line, a script, a config file), where a
// value ends at a blank or ";&|)" as a shell reads it. kWord: one word that no shell splits (an item of
// an exec-form argument list, an environment variable's value): a value that starts the word runs to
// its end whatever it holds ("--password=a b;c"), one after a separator inside it runs to that
// separator again ("Server=db;Password=V;Encrypt=true"). A word that spans lines is read as a text,
// but for a flag or an assignment that starts it (after any blanks), whose value still runs to the
// word's end ("--password=first⏎V" withholds V too).
enum class TextForm { kText, kWord };

// What an argument list's item leaves for the next one: a secret flag waiting for its value
// ("--password" then "V"), a user flag waiting for "user:password" ("-u" then "me:V"), a command
// whose "-p" takes a password (a MySQL client's "-pV"; "sshpass" and a container tool's "login":
// "-p V" too), a shell whose "-c" hands it the next item as a command line.
struct ArgCarry {
  bool value = false;
  std::string flag;  // the name of the flag waiting for its value: the next item is judged by it
  bool user = false;
  bool mysql = false;
  bool dash_p = false;    // "-p" takes a password, attached or in the next word
  bool registry = false;  // a container tool was named: its "login" takes "-p"
  bool shell = false;
  bool script = false;
};

// The text with every secret value written in it replaced by kRedactedText in place, everything else
// byte for byte as it was (but for a YAML or JSON scalar that holds a secret inside it, which is written
// back whole in its style: a JSON string with its escapes, a value over several lines on one). The
// line-based rule reads, each where a word starts (the text's start, after a blank, ";&|(", "{[,=?",
// a quote or a backquote), with a name that names a secret:
// - "--name=V", "--name:V", "-name=V", "NAME=V", "a.b.name=V" (properties, "--set a.password=V"),
//   "?name=V";
// - "--name V": the next word, unless it reads as a flag (two dashes, or one and letters: "-u",
//   "-v=2"; "-S3cr3t!" is a value) or is on the next line (a line that ends in "\" goes on), or the
//   name is a switch ("--no-password");
// - "name: V", "name = V", "name =V", "name : V", "\"name\": V" (YAML, INI, TOML, JSON held in a
//   text); when the name starts its line, the value is the rest of the line, and a YAML value goes
//   on over the lines below that stand deeper than its key (or starts there: "name:\n  V");
// - "Authorization: Bearer V" and "Authorization:Bearer V" (the scheme stays), "Cookie: V" (all of it),
//   "X-Vault-Token:V" (a header that names a secret, with or without a blank);
// and, by their shape: "scheme://user:V@host" (a "/" in V too), "https://V@host" (HTTP has no user
// without a credential), "curl -u user:V" / "--user user:V", "mysql -pV", "docker login -p V",
// "sshpass -p V", "proxy_set_header Authorization \"Bearer V\"", and the shapes above.
// A quoted value keeps its quotes and ends at its closing quote (on a later line too); a value in
// braces after "=" ("Pwd={V}") ends at its closing brace; any other value ends as `form` says, at the
// quote that opened the string the word stands in (JSON held in a text keeps its items apart), in a
// URL's query at "&" or "#"; a backslash keeps the blank or line break after it in the value. A
// value that says yes, no or nothing ("true", "off", "none"), a reference ("$VAR", "$(cmd)"), a map
// or list of maps below the name ("auth: {token: V}": its own names are judged) and a value that
// looks like what the name says it is stay. `carry`, when given, brings in what an earlier item of an
// argument list left (a MySQL client, a "-p" that takes a password) and takes out what the text's last
// word leaves for the next item. A text whose readings would cost more than a linear pass allows is
// kTooCostlyText whole.
std::string redactTextSecrets(std::string_view text, TextForm form = TextForm::kText, ArgCarry* carry = nullptr);

// A copy of any JSON value with its secrets redacted: redactTextSecrets in every text (each read by
// its format), a list as an argument list (its texts each one word except the command line after a
// shell's "-c"; the item after one that ends in a secret flag without its value, unless that item
// reads as a flag, or the password of "user:password" after a user flag, withheld; a container's args
// going on from its command), a pair
// {name or key: LABEL, value: V} (an environment entry; not a selector's or a toleration's, which have
// an operator or an effect) with V one word that LABEL may withhold, the private members of a JSON Web
// Key, and the text or number held by a member whose key withholds it (a list of them item by item; a
// map below it member by member, each a part of that secret unless its own name says otherwise).
// `under` names the member that holds `v` ("" for none). A "last-applied-configuration" annotation
// holds the object again as JSON text: it is parsed and redacted the same way (withheld whole when it
// does not parse).
//
// Each text is read at a cost linear in its size whatever it holds; one that would cost more is
// withheld whole (kTooCostlyText). Once `stop` is requested (the caller gave up), the texts not read
// yet go whole as kRedactedText, at once: the copy is then no more than safe to show.
boost::json::value redactValue(const boost::json::value& v, std::string_view under = "", std::stop_token stop = {});

// The object as the assistant is shown it: redactValue of the whole object.
boost::json::value redactForAssistant(const boost::json::value& v, std::stop_token stop = {});

// The text with every line that names a credential (it holds "pass", "secret", "token",
// "credential", "auth" or "base64" anywhere, or the word "key") or holds a secret that
// redactTextSecrets withholds replaced by `withheld`; the number of lines stays. A text too costly
// to read, or whose caller gave up (`stop`), has every line withheld.
std::string withholdSecretLines(std::string_view text, std::string_view withheld, std::stop_token stop = {});

}  // namespace torvane::kube
