// The checks and conversions that every module's service applies to values crossing the API:
// identifiers, command ids, free texts, expected versions, agent modes and model ids on the way
// in; timestamps, versions and write receipts on the way out; and the translation of the store's
// receipt failures and of the account server's failures into typed errors.
//
// A refusal is thrown as the catalogue's typed error (fail::Error). Everything here is a pure
// function of its arguments and may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace quav::api {
enum class AgentMode : int64_t;
struct Receipt;
struct WriteMeta;
}  // namespace quav::api

namespace quav::fail {
class Error;
}  // namespace quav::fail

namespace quav::hostcontract {

// Characters of a model id, at most.
inline constexpr size_t kModelIDMax = 200;

// Refuses a value that is not 1 to 128 ASCII letters, digits, '.', '_' or '-'
// (common.must_1_128_characters_letters of the field).
void CheckID(std::string_view field, std::string_view value);

// Whether s is the prefix followed by exactly 32 lowercase hexadecimal digits, the form of the
// ids the host mints.
bool HexID(std::string_view s, std::string_view prefix);

// The command id of a retried write, checked as an id under "write_meta.command_id". An absent
// write_meta is refused with common.write_meta_command_id_required. A caller that wants the id
// of a refused request reads it from the meta itself.
std::string CommandID(const api::WriteMeta* meta);

// The text trimmed of Unicode white space: refused when it is empty or longer than max
// characters (code points; an invalid byte counts as one), and then when it holds a control
// character (U+0000 to U+001F, U+007F to U+009F), tabs and newlines inside it included.
std::string Text(std::string_view field, std::string_view text, size_t max);

// An expected version: none for none; else a base-10 unsigned 64-bit number above 0, digits
// only (common.expected_version_must_positive_decimal otherwise).
std::optional<uint64_t> ParseVersion(const std::optional<std::string>& text);

// A version in decimal, without sign or leading zeros.
std::string Version(uint64_t version);

// The wire timestamp: UTC, exactly three digits of milliseconds (truncated), "Z".
std::string Timestamp(base::Time t);

// An RFC 3339 time (fraction of up to nine digits, "Z" or a numeric offset) in UTC; the zero
// time (base::Time{}) when the text does not read. Callers treat the zero time as no time.
base::Time ParseTimestamp(std::string_view text);

// A new write receipt: APPLIED, recorded at the wire timestamp of at, with the version text
// when a version is given. Callers replaying a stored receipt set REPLAYED themselves.
std::shared_ptr<api::Receipt> Receipt(std::string_view command_id, std::optional<uint64_t> version,
                                      base::Time at);

// A failure of a store write made fit for the API: null for null; the first typed error of the
// chain as it is; the store's reserved operation and reused command id as their refusals; any
// other failure unchanged (it is answered as INTERNAL).
std::exception_ptr StoreErr(std::exception_ptr err);

// A failure of a call of the account server as a typed error that keeps the failure as its
// cause; none when the failure is no account-server failure (a cancelled context, say), which
// the caller then handles itself.
std::optional<fail::Error> ServerFailure(const std::exception_ptr& err);

// The mode's wire name ("ask", "bypass", ...); empty for UNSPECIFIED; a number without a name
// in the table is refused with common.mode_not_one_host_knows.
std::string Mode(std::string_view field, api::AgentMode mode);
// The mode of a wire name, by the same table; none for an empty word or one the table lacks.
std::optional<api::AgentMode> ModeOf(std::string_view word);

// The model id trimmed; empty when none was given. Refused as Text with kModelIDMax, and then
// when it holds a space, tab, carriage return or line feed, or begins with "-".
std::string Model(std::string_view field, std::string_view id);

}  // namespace quav::hostcontract
