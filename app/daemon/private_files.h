// The host's private files: the token beside its socket and the workbench's kept record. They
// are written whole (a temporary file renamed into place) with mode 0600, and read and renamed
// with a few retries while another process holds them, where the system has such a state.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace quav::daemon {

// n bytes of the cryptographic random source as 2n lowercase hexadecimal digits.
std::string RandomHex(size_t n);

// Whether a secret presented equals the one wanted: equal lengths, and every byte compared, so
// that the time taken does not tell where the first difference lies.
bool SameSecret(std::string_view got, std::string_view want);

// Writes the bytes to path + ".tmp" (mode 0600, made anew), then renames it onto the path with
// RenameHeld. Throws the write's or the rename's failure unchanged.
void WritePrivate(const std::string& path, std::string_view bytes);

// The whole file; while the read fails as held it waits 25 ms and tries again, 40 reads in all,
// then throws the last failure. Any other failure (a missing file among them) is thrown at once.
std::string ReadToken(const std::string& path);

// Renames with the same retries as ReadToken.
void RenameHeld(const std::string& from, const std::string& to);

// Whether a failure means that another process holds the file open. Never so on Linux; tests
// replace the check (SetHeldCheck) to exercise the retries.
bool Held(const std::exception_ptr& failure);
// Replaces the check, or restores the platform's with none; for tests.
void SetHeldCheck(std::function<bool(const std::exception_ptr&)> check);
// Replaces the 25 ms pause between tries, or restores it with none; for tests, so that forty
// held tries need not take a second.
void SetHeldPause(std::function<void()> pause);

}  // namespace quav::daemon
