// An amount of bytes as a person reads it in a message.
#pragma once

#include <cstdint>
#include <string>

namespace vantorix::text {

// "512 bytes", "1.5 KiB", "16.02 MiB", "64 MiB", "1 GiB": to two decimals, trailing zeros
// dropped.
std::string amountText(std::uint64_t bytes);

} // namespace vantorix::text
