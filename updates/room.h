// Room on the player's disk, and the sentence that says there is too little.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kes::updates::detail {

// "812 octets", "3,5 Mo", "1,2 Go".
std::string sizeText(std::uint64_t bytes);
// Room left to the player on the filesystem of `directory`; nothing when the
// system cannot tell.
std::optional<std::uint64_t> availableSpace(std::filesystem::path const& directory);
// Fails with "Espace disque insuffisant dans FOLDER : NEEDED nécessaires,
// FREE disponibles." when the filesystem of `directory` has less room than
// `needed`.
void requireSpace(std::filesystem::path const& directory, std::uint64_t needed);
// The same message, for a write that already failed for lack of room.
[[noreturn]] void failNoSpace(std::filesystem::path const& directory, std::uint64_t needed);

} // namespace kes::updates::detail
