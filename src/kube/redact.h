// The one redaction of secrets written inline, for Helm values shown to the user and for every object
// the AI assistant is shown (the Explain prompt, the assistant's object reads): a secret's value in a
// command line, an argument list, an environment entry, a config file held in a text (YAML, INI,
// properties, JSON), a URL's user info or query, an Authorization header, a PEM private key; and, for
// the assistant, the value of every member whose key names a secret.
//
// It is judged by names. A name (a flag's, a variable's, a key's) is split into words at every
// character that is no letter or digit and where camel case starts a word, and read around its last
// secret word: password, passwd, pass, pwd, secret, token, credential(s), auth, authorization, or
// "key" unless the word before makes it a table's, a scheduler's or a public key ("--sort-key",
// "topologyKey", "PUBLIC_KEY") or a Secret's entry ("passwordKey"). Secret words match as whole words
// only: "tokenizer", "passive", "bypass" and "monkey" name nothing. Other words may say the value is
// about the secret rather than the secret: after it a file, a path, a TTL, a count, a name, a method
// ("--token-ttl", "SECRET_NAME", "--auth-method"); before it a switch, a bound, a digest or an
// existing object ("--no-password", "MAX_TOKENS", "checksum/secret", "existingSecret"); "secret" after
// what a Secret holds names that Secret ("passwordSecret"). Such a word lets the value show only when
// the value looks like what it names (a path for a file, a number for a bound, a Kubernetes name for
// a Secret's): "PASSWORD_FILE=/run/pw" shows, "PASSWORD_FILE=hunter2" does not.
//
// Pure functions; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace torvane::kube {

// The marker that replaces a withheld value (the one the Secrets cache and Helm values use too,
// kRedactedValue and kHelmRedacted).
inline constexpr std::string_view kRedactedText = "torvane:redacted";

// Whether a flag's name (without its dashes), a variable's name or a key names a secret whatever the
// value written under it looks like (see above): "password" does, "PASSWORD_FILE" and "existingSecret"
// do not (their values show when they look like a path and a Secret's name).
bool namesSecret(std::string_view name);

// How a text is read. kText: a text of its own (a command line, a script, a config file), where a
// value ends at a blank or ";&|)" as a shell reads it. kWord: one word that no shell splits (an item of
// an exec-form argument list, an environment variable's value): a value that starts the word runs to
// its end whatever it holds ("--password=a b;c"), one after a separator inside it runs to that
// separator again ("Server=db;Password=V;Encrypt=true"). A word that spans lines is read as a text.
enum class TextForm { kText, kWord };

// What an argument list's item leaves for the next one: a secret flag waiting for its value
// ("--password" then "V"), a user flag waiting for "user:password" ("-u" then "me:V"), a MySQL client
// whose "-pV" carries its password, a shell whose "-c" hands it the next item as a command line.
struct ArgCarry {
  bool value = false;
  std::string flag;  // the name of the flag waiting for its value: the next item is judged by it
  bool user = false;
  bool mysql = false;
  bool shell = false;
  bool script = false;
};

// The text with every secret value written in it replaced by kRedactedText in place, everything else
// byte for byte as it was. The forms, each where a word starts (the text's start, after a blank,
// ";&|(", "{[,=?", a quote or a backquote), with a name that names a secret:
// - "--name=V", "-name=V", "NAME=V", "a.b.name=V" (properties, "--set a.password=V"), "?name=V";
// - "--name V": the next word, unless it is a flag (starts with "-") or on the next line, or the name
//   is a switch ("--no-password");
// - "name: V", "name = V", "\"name\": V" (YAML, INI, JSON held in a text); when the name starts its
//   line, the value is the rest of the line, as those formats read it;
// - "Authorization: Bearer V" (the scheme stays, before any withheld value);
// and, by their shape: "scheme://user:V@host", "https://V@host" (HTTP has no user without a
// credential), "curl -u user:V" / "--user user:V", "mysql -pV", and the body of a PEM private key
// between its BEGIN and END lines, which stay.
// A quoted value keeps its quotes and ends at its closing quote; any other value ends as `form` says,
// at the quote that opened the string the word stands in (JSON held in a text keeps its items apart)
// and, in a URL's query, at "&" or "#". No value starts or ends on another line; a value that says
// yes, no or nothing ("true", "off", "none"), a reference ("$VAR", "$(cmd)"), a map or list below the
// name ("auth: {token: V}": its own names are judged) and a value that looks like what the name says
// it is stay. `carry`, when given, brings in a MySQL client named by an earlier item and takes out
// what the text's last word leaves for the next item of an argument list.
std::string redactTextSecrets(std::string_view text, TextForm form = TextForm::kText, ArgCarry* carry = nullptr);

// A list that may hold the words of a command line: its texts through redactTextSecrets, each as one
// word except the command line after a shell's "-c"; the item after one that ends in a secret flag
// without its value replaced by kRedactedText when it is a text that is no flag, or a number, and the
// flag's name withholds it; the password of "user:password" after a user flag redacted. Other items
// go through `other`. `carry`, when given, holds what comes before the first item (a container's
// command, for its args) and takes out what the last one leaves.
boost::json::array redactArgList(const boost::json::array& items,
                                 const std::function<boost::json::value(const boost::json::value&)>& other,
                                 ArgCarry* carry = nullptr);

// What an object's "command" list leaves for its "args" list (a container's args go on from its
// command: a shell's "-c" makes the first of them a command line), for redactArgList; nothing
// unless the object holds both as lists.
std::optional<ArgCarry> commandCarry(const boost::json::object& m);

// A copy of any JSON value with its secrets redacted for the assistant: redactTextSecrets in every
// text, redactArgList in every list (a container's args going on from its command), the value of an
// environment entry {name, value} as one word that its name may withhold, and the text or number held
// by a member whose key withholds it (a list of them item by item; a map below it is judged member by
// member). A "last-applied-configuration" annotation holds the object again as JSON text: it is parsed
// and redacted the same way (withheld whole when it does not parse).
boost::json::value redactForAssistant(const boost::json::value& v);

}  // namespace torvane::kube
