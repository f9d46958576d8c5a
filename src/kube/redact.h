// The one redaction of secrets written inline, for Helm values shown to the user and for every object
// the AI assistant is shown (the Explain prompt, the assistant's object reads): a secret's value in a
// command line, an argument list, an environment entry, a config file held in a text (YAML, INI,
// properties, JSON), a URL's user info, an Authorization header; and, for the assistant, the value of
// every member whose key names a secret.
//
// It is judged by names. A name (a flag's, a variable's, a key's) is split into words at every
// character that is no letter or digit and where camel case starts a word; it names a secret when one
// of its words is a secret word (password, passwd, pass, pwd, secret, token, credential(s), auth,
// authorization, or "key" after api, private, secret, access, ssh, signing, ...), unless a word after
// the last secret word says the value is about the secret rather than the secret (a file, a path, a
// TTL, a count, a Secret's name: "--token-ttl", "SECRET_NAME") or a word before it makes the name a
// switch or a bound ("--no-password", "DISABLE_PASSWORD_AUTH", "MAX_TOKENS"). Secret words match as
// whole words only: "tokenizer", "passive", "bypass" and "monkey" name nothing.
//
// Pure functions; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace torvane::kube {

// The marker that replaces a withheld value (the one the Secrets cache and Helm values use too,
// kRedactedValue and kHelmRedacted).
inline constexpr std::string_view kRedactedText = "torvane:redacted";

// Whether a flag's name (without its dashes), a variable's name or a key names a secret (see above).
bool namesSecret(std::string_view name);

// What an argument list's item leaves for the next one: a secret flag waiting for its value
// ("--password" then "V"), a user flag waiting for "user:password" ("-u" then "me:V"), a MySQL client
// whose "-pV" carries its password.
struct ArgCarry {
  bool value = false;
  bool user = false;
  bool mysql = false;
};

// The text with every secret value written in it replaced by kRedactedText in place, everything else
// byte for byte as it was. The forms, each where a word starts (the text's start, after a blank,
// ";&|(", "{[,=", a quote or a backquote), with a name that namesSecret:
// - "--name=V", "-name=V", "NAME=V", "a.b.name=V" (properties, "--set a.password=V");
// - "--name V": the next word, unless it is a flag (starts with "-") or on the next line;
// - "name: V", "name = V", "\"name\": V" (YAML, INI, JSON held in a text); when the name starts its
//   line, the value is the rest of the line, as those formats read it;
// - "Authorization: Bearer V" (the scheme stays);
// and, by their shape: "scheme://user:V@host", "curl -u user:V" / "--user user:V", "mysql -pV".
// A quoted value keeps its quotes and ends at its closing quote; any other value ends at a blank, at
// ";&|)", or at the quote that opened the string the word stands in (JSON held in a text keeps its
// items apart). No value starts or ends on another line; an empty value, "true", "false", a reference
// ("$VAR", "$(cmd)") and a map or list below the name ("auth: {token: V}": its own names are judged)
// stay. `carry`, when given, brings in a MySQL client named by an earlier item
// and takes out what the text's last word leaves for the next item of an argument list.
std::string redactTextSecrets(std::string_view text, ArgCarry* carry = nullptr);

// A list that may hold the words of a command line: its texts through redactTextSecrets, the item after
// one that ends in a secret flag without its value replaced by kRedactedText when it is a text that is
// no flag, a number or a boolean, the password of "user:password" after a user flag redacted. Other
// items go through `other`.
boost::json::array redactArgList(const boost::json::array& items,
                                 const std::function<boost::json::value(const boost::json::value&)>& other);

// A copy of any JSON value with its secrets redacted for the assistant: redactTextSecrets in every
// text, redactArgList in every list, the value of an environment entry {name, value} whose name
// namesSecret, and the text or number held by a member whose key namesSecret (a list of them item by
// item; a map below it is judged member by member). A "last-applied-configuration" annotation holds
// the object again as JSON text: it is parsed and redacted the same way (withheld whole when it does
// not parse).
boost::json::value redactForAssistant(const boost::json::value& v);

}  // namespace torvane::kube
