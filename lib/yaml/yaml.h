// YAML as the daemon reads and writes it: YAML documents become JSON values (boost::json), and JSON
// values are written back as YAML.
//
// Scalars resolve the way the Kubernetes YAML tooling resolves them (a YAML 1.1 reader whose result
// is re-encoded as JSON), not by the YAML 1.2 core schema:
//   - plain y, Y, yes, Yes, YES, on, On, ON, true, True, TRUE are the boolean true; n, N, no, No, NO,
//     off, Off, OFF, false, False, FALSE are false;
//   - plain ~, null, Null, NULL and the empty scalar are null;
//   - plain integers may carry a sign, underscores (dropped), 0x/0o/0b prefixes, and a leading 0
//     means octal (0777 is 511); numbers that only fit unsigned 64 bits stay unsigned;
//   - plain decimal and exponent forms are doubles; .inf and .nan resolve but cannot become JSON;
//   - quoted and block scalars, and anything tagged !!str, are strings; timestamps stay strings;
//   - mapping keys that resolve to booleans or numbers become their text ("true", "1"); null keys
//     and collection keys are refused;
//   - the merge key "<<" copies the entries of a mapping (or a list of mappings) that the mapping
//     does not set itself.
// Aliases are expanded; a document whose expansion grows far beyond its text is refused.
//
// Thread safety: free functions without shared state; a StreamDecoder belongs to one thread.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "lib/base/error.h"

namespace torvane::yaml {

// Whether a mapping may name one key twice.
enum class Keys {
  kLastWins,      // ordinary decoding: a later entry replaces an earlier one
  kRefuseRepeat,  // strict decoding: `yaml: line N: key "k" already set in map`
};

// Converts the first YAML document of `text` to JSON. An empty text, or one holding only comments,
// gives null. Errors read "yaml: line N: ..." with 1-based lines where the position is known.
base::Result<boost::json::value> ToJSON(std::string_view text, Keys keys = Keys::kLastWins);

// Reads a stream of objects that is either JSON (a series of values, one after another) or YAML
// (documents separated by lines beginning with "---" that carry at most a comment after the dashes).
// The first 4096 bytes decide: after leading white space, a "{" means JSON. Documents come back one
// at a time; reading stops at the first error.
class StreamDecoder {
 public:
  explicit StreamDecoder(std::istream& in, std::size_t peek = 4096);

  // The next document as JSON. A YAML document holding only comments or nothing gives null.
  // std::nullopt at the end of the input; an error for a document that does not decode (the
  // decoder is then spent and keeps returning that error).
  base::Result<std::optional<boost::json::value>> Next();

 private:
  base::Result<std::optional<std::string>> NextYAMLChunk();
  base::Result<std::optional<boost::json::value>> NextJSON();

  std::istream& in_;
  std::size_t peek_;
  bool started_ = false;
  bool json_ = false;
  bool eof_ = false;
  std::optional<base::Error> failed_;
  std::string pending_;  // bytes read ahead of the current position
  std::size_t line_ = 0;  // lines consumed so far (YAML), for error positions
};

// Writes a JSON value as YAML with mapping keys sorted in ascending byte order, two-blank
// indentation, list items at the indentation of their parent key ("key:\n- a"), strings quoted
// only where a plain scalar would read back as something else, and multi-line strings as literal
// blocks. The result ends in a line feed; null alone is "null\n".
std::string FromJSON(const boost::json::value& v);

// Go's strconv.FormatFloat(v, 'g', -1, 32): the shortest text that reads back as the same float32.
// This is how a YAML number that lands in a text field is written.
std::string FormatFloat32G(double v);

}  // namespace torvane::yaml
