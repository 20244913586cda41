#pragma once
#include <expected>
#include <string>

// Errors that can reach the page are plain texts: built once where they arise, passed on unchanged.
template <class T>
using Result = std::expected<T, std::string>;

using Error = std::unexpected<std::string>;

inline Error fail(std::string text) { return Error(std::move(text)); }
