/*
 * Produces random texts from one process-wide 64-bit Mersenne Twister seeded from the clock. Every
 * draw goes through RandomUint, which takes the generator's mutex for that single number. So Pick,
 * PronounceableWord, RandomString and RandomClusterName may interleave their draws across threads,
 * but the engine is never used by two threads at once.
 */
#include "internal/util/random.h"

#include <array>
#include <chrono>
#include <mutex>
#include <random>
#include <string_view>

namespace halyx::util {

namespace {

constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kLettersDigits =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kAll =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+=-@#~,.[]()!%^*$";

// Words a generated cluster name must not contain.
constexpr std::array<std::string_view, 15> kNameBlocklist = {
    "fuck",  "shit", "cunt", "dick", "cock", "piss", "slut", "whore",
    "bitch", "nazi", "rape", "porn", "anal", "tits", "damn"};

constexpr std::string_view kConsonants = "bcdfghjklmnprstvwz";
constexpr std::string_view kVowels = "aeiou";
constexpr std::array<std::string_view, 6> kCodas = {"n", "r", "l", "s", "m", "x"};

// Holds the engine and its lock together. The seed is the current time in nanoseconds, so
// processes started at different instants get different sequences.
struct Generator {
  std::mutex mu;
  std::mt19937_64 rng{static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                            std::chrono::nanoseconds(1))};
};

// The function-local static is built on first use, and C++ makes that construction thread-safe.
Generator& Gen() {
  static Generator g;
  return g;
}

char Pick(std::string_view alphabet) { return alphabet[RandomUint(alphabet.size())]; }

// A word of consonant-vowel syllables, now and then closed by a soft consonant.
std::string PronounceableWord() {
  std::string w;
  // One to five syllables of two letters each, and each syllable gets a coda with a chance of 1 in
  // 4, so a word is 2 to 15 letters long.
  uint64_t syllables = 1 + RandomUint(5);
  for (uint64_t i = 0; i < syllables; ++i) {
    w.push_back(Pick(kConsonants));
    w.push_back(Pick(kVowels));
    if (RandomUint(4) == 0) w += kCodas[RandomUint(kCodas.size())];
  }
  return w;
}

}  // namespace

uint64_t RandomUint(uint64_t bound) {
  Generator& g = Gen();
  std::lock_guard<std::mutex> lock(g.mu);
  // The distribution's bounds are inclusive, hence bound - 1 for the half-open range.
  return std::uniform_int_distribution<uint64_t>(0, bound - 1)(g.rng);
}

std::string RandomString(int length, int kind) {
  if (length < 1) return "";
  std::string_view alphabet = kind == 1 ? kLetters : kind == 2 ? kLettersDigits : kAll;
  std::string out;
  out.reserve(static_cast<size_t>(length));
  // The first character always comes from the letters, whatever `kind` is.
  out.push_back(Pick(kLetters));
  for (int i = 1; i < length; ++i) out.push_back(Pick(alphabet));
  return out;
}

std::string RandomClusterName() {
  while (true) {
    std::string w = PronounceableWord();
    // Words outside 6 to 9 letters are drawn again. Three syllables without codas already give 6
    // letters, so words in range do occur.
    if (w.size() < 6 || w.size() > 9) continue;
    bool blocked = false;
    for (std::string_view bad : kNameBlocklist) {
      // The test is a substring search, so a blocked word hidden inside a longer word also rejects
      // it.
      if (w.find(bad) != std::string::npos) blocked = true;
    }
    if (!blocked) return w;
  }
}

}  // namespace halyx::util
