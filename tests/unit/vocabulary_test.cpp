/*
 * Checks how a model's show reply becomes a vocabulary, how a counter built from it splits text
 * into token ids, and how it is saved and loaded again. The tests without a file build tiny
 * replies with `smallReply`, so the expected ids can be worked out by hand from the merge ranks.
 * The `VocabularyFile` tests save a vocabulary into a temporary directory of their own, some then
 * altering or replacing the file, and load it back. Three outcomes are kept apart throughout: a
 * usable result, a vocabulary that is understood but cannot count, and an error.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/ai/budget/bpe.hpp"
#include "internal/ai/budget/vocabulary.hpp"
#include "internal/ai/ollama.hpp"
#include "tests/support/tokenizer_fixture.hpp"

namespace korvel::ai::budget {
namespace {

using nlohmann::json;

// The printable character byte-level BPE writes for byte `b`, as UTF-8.
std::string byteChar(int b) {
  // Printable bytes keep their own code point and the other 68 take 256 upwards in byte order, so
  // no two bytes share a character. Space is the 33rd of those, giving 256 + 32 = 0x120.
  static const std::vector<int> table = [] {
    std::vector<int> out(256);
    int next = 256;
    for (int i = 0; i < 256; ++i) {
      const bool printable = (i >= 0x21 && i <= 0x7E) || (i >= 0xA1 && i <= 0xAC) || (i >= 0xAE && i <= 0xFF);
      out[static_cast<std::size_t>(i)] = printable ? i : next++;
    }
    return out;
  }();
  const int cp = table[static_cast<std::size_t>(b)];
  std::string s;
  // The largest code point is 256 + 67 = 323, so two UTF-8 bytes are enough. Space, 0x120, comes
  // out as 0xC4 0xA0.
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return s;
}

// A small byte-level vocabulary: the 256 byte tokens (byte b is token b), then `extra` tokens of
// the given types, and `merges`.
json smallReply(const std::vector<std::pair<std::string, int>>& extra, const std::vector<std::string>& merges,
                const std::string& pre = "qwen2") {
  json tokens = json::array();
  json types = json::array();
  for (int b = 0; b < 256; ++b) {
    tokens.push_back(byteChar(b));
    types.push_back(1);
  }
  for (const auto& [text, type] : extra) {
    tokens.push_back(text);
    types.push_back(type);
  }
  return json{{"model_info",
               {{"general.architecture", "qwen3"},
                {"tokenizer.ggml.model", "gpt2"},
                {"tokenizer.ggml.pre", pre},
                {"tokenizer.ggml.tokens", tokens},
                {"tokenizer.ggml.token_type", types},
                {"tokenizer.ggml.merges", merges}}}};
}

// Throws on failure because gtest's ASSERT macros cannot be used in a function that returns a
// value; the exception fails the calling test with the message. The vocabulary is destroyed on
// return, so the tests rely on a counter that does not need it afterwards.
BpeCounter counterFor(const json& reply, std::size_t longPiece = BpeCounter::kLongPiece) {
  auto vocab = Vocabulary::FromShowReply(reply);
  if (!vocab) throw std::runtime_error(vocab.error().message());
  auto counter = BpeCounter::Create(*vocab, longPiece);
  if (!counter) throw std::runtime_error(counter.error().message());
  return std::move(*counter);
}

// Id of the first `extra` token, right after the 256 byte tokens.
constexpr std::uint32_t kFirstExtra = 256;

TEST(Vocabulary, MergesApplyByRankAndSpecialTokensMatchWhole) {
  const auto counter = counterFor(smallReply(
      {{"ab", 1}, {"bc", 1}, {"abc", 1}, {byteChar(' ') + "a", 1}, {"<|end|>", 3}, {"<|end|>x", 4}, {"<e>", 4}},
      {"b c", "a b", "a bc", byteChar(' ') + " a"}));
  const std::uint32_t bc = kFirstExtra + 1, abc = kFirstExtra + 2, spaceA = kFirstExtra + 3;
  const std::uint32_t end = kFirstExtra + 4, endX = kFirstExtra + 5, e = kFirstExtra + 6;
  // "b c" outranks "a b", so "abc" goes a|bc and then abc; "ab" alone still merges.
  EXPECT_EQ(counter.Encode("abc"), (std::vector<std::uint32_t>{abc}));
  // "b c" (rank 0) leaves a|bc|a|b, "a b" (rank 1) joins the last two, and "a bc" (rank 2) joins
  // the first two, giving abc|ab.
  EXPECT_EQ(counter.Encode("abcab"), (std::vector<std::uint32_t>{abc, kFirstExtra}));
  // A character literal serves as an id here because byte b is token b. The space is written with
  // its mapped character in both the token and the merge, though the text holds a plain space.
  EXPECT_EQ(counter.Encode("c a"), (std::vector<std::uint32_t>{'c', spaceA}));
  // The longest special token wins; a cut one is plain text.
  EXPECT_EQ(counter.Encode("bc<|end|>x<e><|end|"),
            (std::vector<std::uint32_t>{bc, endX, e, '<', '|', 'e', 'n', 'd', '|'}));
  // No merge builds these tokens, so ids 260 twice can only come from matching the whole text.
  EXPECT_EQ(counter.Encode("<|end|><|end|>"), (std::vector<std::uint32_t>{end, end}));
  EXPECT_EQ(counter.Count("bc<|end|>x<e>"), 3u);
  EXPECT_TRUE(counter.Exact());
  EXPECT_TRUE(counter.Confirmed());
}

TEST(Vocabulary, TokensLlamaCppMakesControlByTheirTextMatchWhole) {
  // Listed as ordinary tokens, yet read as control tokens by the server.
  const auto counter =
      counterFor(smallReply({{"</s>", 1}, {"<|fim_prefix|>", 1}, {"<x>", 1}, {"<u>", 2}, {"ab", 1}}, {"a b"}));
  const std::uint32_t endOfText = kFirstExtra, fim = kFirstExtra + 1, unknown = kFirstExtra + 3;
  EXPECT_EQ(counter.Encode("a</s><|fim_prefix|><u>"), (std::vector<std::uint32_t>{'a', endOfText, fim, unknown}));
  // "<x>" is in the vocabulary with type 1, but no merge produces it and its text is not one of
  // those treated as control, so it falls apart into bytes. "<u>" has the same shape but type 2,
  // and matches whole.
  EXPECT_EQ(counter.Encode("<x>"), (std::vector<std::uint32_t>{'<', 'x', '>'}));
}

// "a b" is listed at ranks 0 and 2. Taking 2 lets "b c" (rank 1) go first, giving a|bc; keeping 0
// would give ab|c.
TEST(Vocabulary, APairListedTwiceTakesItsLaterRank) {
  const auto counter = counterFor(smallReply({{"ab", 1}, {"bc", 1}}, {"a b", "b c", "a b"}));
  EXPECT_EQ(counter.Encode("abc"), (std::vector<std::uint32_t>{'a', kFirstExtra + 1}));
}

TEST(Vocabulary, AMergeOfLowerRankThanTheOneBeforeItStillApplies) {
  // "abc d" ranks first but needs "abc", which only the later "a bc" makes.
  const auto reply = smallReply({{"bc", 1}, {"abc", 1}, {"abcd", 1}}, {"abc d", "b c", "a bc"});
  const std::uint32_t abcd = kFirstExtra + 2;
  // Both thresholds must give the same ids, so the result may not depend on which side of
  // `longPiece` a text falls. Here "b c" (1) then "a bc" (2) make "abc", and only then can "abc d"
  // (0) apply.
  for (const std::size_t longPiece : {std::size_t{2}, BpeCounter::kLongPiece}) {
    const auto counter = counterFor(reply, longPiece);
    EXPECT_EQ(counter.Encode("abcd"), (std::vector<std::uint32_t>{abcd})) << longPiece;
    EXPECT_EQ(counter.Encode("abcdabcdabc"), (std::vector<std::uint32_t>{abcd, abcd, kFirstExtra + 1})) << longPiece;
  }
}

TEST(Vocabulary, ALowerRankPairMadeMidwayGoesFirst) {
  // After the first "a bc", "abc a" (rank 0) takes the "a" that the second
  // "a bc" (rank 2) was waiting for.
  const auto reply = smallReply({{"bc", 1}, {"abc", 1}, {"abca", 1}}, {"abc a", "b c", "a bc"});
  for (const std::size_t longPiece : {std::size_t{2}, BpeCounter::kLongPiece}) {
    const auto counter = counterFor(reply, longPiece);
    // Both "b c" merges give a|bc|a|bc, and the first "a bc" gives abc|a|bc. "abc a" now outranks
    // the second "a bc", leaving abca|bc. Applying a rank to all its pairs in one pass would
    // wrongly give abc|abc.
    EXPECT_EQ(counter.Encode("abcabc"), (std::vector<std::uint32_t>{kFirstExtra + 2, kFirstExtra})) << longPiece;
  }
}

TEST(Vocabulary, BorrowedSplitIsNotConfirmed) {
  const auto counter = counterFor(smallReply({{"ab", 1}}, {"a b"}, "qwen35"));
  EXPECT_TRUE(counter.Exact());
  EXPECT_FALSE(counter.Confirmed());
  // The only merge, "a b", does not occur in the text, so each of its seven bytes is a token.
  EXPECT_EQ(counter.Count("it's 42"), 7u);
}

// Reading these replies succeeds and records a reason; the error appears only when a counter is
// asked for, and carries the same reason. That is what lets an unsupported vocabulary be saved
// like any other.
TEST(Vocabulary, UnusableVocabulariesAreReportedNotFailed) {
  struct Case {
    const char* name;
    json reply;
    const char* reason;
  };
  json sentencePiece = smallReply({}, {"a b"});
  sentencePiece["model_info"]["tokenizer.ggml.model"] = "llama";
  json otherSplit = smallReply({}, {"a b"}, "llama-bpe");
  json notVerbose = smallReply({}, {"a b"});
  // Both arrays are emptied, so their lengths still agree.
  notVerbose["model_info"]["tokenizer.ggml.tokens"] = json::array();
  notVerbose["model_info"]["tokenizer.ggml.token_type"] = json::array();
  json noTokenizer = smallReply({}, {});
  noTokenizer["model_info"].erase("tokenizer.ggml.model");
  json missingByte = smallReply({}, {"a b"});
  // Entry 10 is the token of byte 0x0a, the newline. It is overwritten rather than erased, so the
  // other ids and the array lengths stay as they were.
  missingByte["model_info"]["tokenizer.ggml.tokens"][10] = "<|x|>";
  const Case cases[] = {
      {"sentencepiece", sentencePiece, "tokenizer model 'llama'"},
      {"unknown split", otherSplit, "pre-tokenizer 'llama-bpe'"},
      {"arrays left out", notVerbose, "no tokenizer.ggml.tokens in the model's metadata"},
      {"no tokenizer keys", noTokenizer, "no tokenizer in the model's metadata"},
      {"no model_info", json{{"template", "{{ .Prompt }}"}}, "no model_info in the model details"},
      {"a byte without a token", missingByte, "no token for the byte 0x0a"},
  };
  for (const auto& c : cases) {
    auto vocab = Vocabulary::FromShowReply(c.reply);
    ASSERT_TRUE(vocab.has_value()) << c.name << ": " << vocab.error().message();
    EXPECT_FALSE(vocab->Supported()) << c.name;
    EXPECT_EQ(vocab->Unsupported(), c.reason) << c.name;
    auto counter = BpeCounter::Create(*vocab);
    ASSERT_FALSE(counter.has_value()) << c.name;
    EXPECT_TRUE(counter.error().Is(ErrVocabularyUnsupported)) << c.name;
    EXPECT_NE(counter.error().message().find(c.reason), std::string::npos) << counter.error().message();
  }
}

// Unlike an unsupported vocabulary, a reply of the wrong shape makes FromShowReply itself fail.
// The first member of each case is the text its error must contain.
TEST(Vocabulary, MalformedRepliesFail) {
  json notString = smallReply({}, {"a b"});
  notString["model_info"]["tokenizer.ggml.tokens"][3] = 7;
  json typesShort = smallReply({}, {"a b"});
  typesShort["model_info"]["tokenizer.ggml.token_type"].erase(0);
  json badMerge = smallReply({}, {"ab"});
  const std::pair<const char*, json> cases[] = {
      {"model details are not a JSON object", json::array()},
      {"tokenizer.ggml.tokens entry 3 is not a string", notString},
      {"tokenizer.ggml.token_type has 255 entries for 256 tokens", typesShort},
      {"tokenizer.ggml.merges entry 0 is not a pair: ab", badMerge},
  };
  for (const auto& [message, reply] : cases) {
    auto vocab = Vocabulary::FromShowReply(reply);
    ASSERT_FALSE(vocab.has_value()) << message;
    EXPECT_NE(vocab.error().message().find(message), std::string::npos) << vocab.error().message();
  }
}

class VocabularyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/korvel-vocab-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/vocabulary.bin";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string& bytes) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(VocabularyFile, RoundTripCountsAsTheReplyDoes) {
  auto fromReply = Vocabulary::FromShowReply(testing::qwen3ShowReply());
  ASSERT_TRUE(fromReply.has_value()) << fromReply.error().message();
  ASSERT_TRUE(fromReply->Save(path_, "sha256:aaaa", "qwen3:1.7b").has_value());
  // The result has two layers: the outer one fails when the file cannot be used, and the inner one
  // is empty when there is nothing cached for this digest. Both must be checked before `**loaded`.
  auto loaded = Vocabulary::Load(path_, "sha256:aaaa");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->Model(), "gpt2");
  EXPECT_EQ((*loaded)->Pre(), "qwen2");
  EXPECT_EQ((*loaded)->TokenCount(), fromReply->TokenCount());
  EXPECT_EQ((*loaded)->Specials().size(), fromReply->Specials().size());
  EXPECT_EQ((*loaded)->Merges().size(), fromReply->Merges().size());

  auto counter = BpeCounter::Create(**loaded);
  ASSERT_TRUE(counter.has_value());
  for (const auto& sample : testing::tokenizerSamples()) EXPECT_EQ(counter->Encode(sample.text), sample.ids);

  // Another digest, or no file at all: nothing cached, fetch again.
  auto other = Vocabulary::Load(path_, "sha256:bbbb");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());
  auto missing = Vocabulary::Load(dir_ + "/none.bin", "sha256:aaaa");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  // The file is replaced whole: no temporary is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(VocabularyFile, UnsupportedVocabularyIsRememberedToo) {
  // The reason must survive the save, so that a later load by the same digest gives the answer
  // without another reply.
  json reply = smallReply({}, {});
  reply["model_info"]["tokenizer.ggml.model"] = "llama";
  auto vocab = Vocabulary::FromShowReply(reply);
  ASSERT_TRUE(vocab.has_value());
  ASSERT_TRUE(vocab->Save(path_, "d1", "m1:latest").has_value());
  auto loaded = Vocabulary::Load(path_, "d1");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_FALSE((*loaded)->Supported());
  EXPECT_EQ((*loaded)->Unsupported(), "tokenizer model 'llama'");
}

TEST_F(VocabularyFile, DamagedFilesAreCorruptAndOtherFormatsAreStale) {
  const auto counter = smallReply({{"ab", 1}, {"<s>", 3}}, {"a b"});
  auto vocab = Vocabulary::FromShowReply(counter);
  ASSERT_TRUE(vocab.has_value());
  ASSERT_TRUE(vocab->Save(path_, "d1", "m1:latest").has_value());
  const std::string good = read();

  // The last 12 bytes are the one merge: its result pointing past the vocabulary.
  std::string outOfRange = good;
  // There are only 258 tokens, ids 0 to 257, so 100000 cannot be a valid result. The file keeps
  // its length, which leaves the range check as the thing under test.
  const std::uint32_t huge = 100000;
  std::memcpy(outOfRange.data() + outOfRange.size() - 4, &huge, 4);
  const std::pair<const char*, std::string> corrupt[] = {
      {"garbage", "not a vocabulary at all"},
      {"cut short", good.substr(0, good.size() - 5)},
      {"overlong", good + "x"},
      {"merge out of range", outOfRange},
  };
  for (const auto& [name, bytes] : corrupt) {
    write(bytes);
    auto loaded = Vocabulary::Load(path_, "d1");
    ASSERT_FALSE(loaded.has_value()) << name;
    EXPECT_TRUE(loaded.error().Is(ErrVocabularyCorrupt)) << name << ": " << loaded.error().message();
  }

  std::string newer = good;
  const std::uint32_t version = 99;
  // The format version is the four bytes at offset 8. A version other than the current one counts
  // as nothing cached, not as corruption, so the caller simply fetches again.
  std::memcpy(newer.data() + 8, &version, 4);
  write(newer);
  auto loaded = Vocabulary::Load(path_, "d1");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_FALSE(loaded->has_value());
}

// Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never ends, so a
// loader that just opened and read the path would hang here. The link to a good file would load
// under "d1" if followed, which shows that the link itself is refused.
TEST_F(VocabularyFile, ALinkOrSpecialFileThereIsRefusedUnread) {
  auto vocab = Vocabulary::FromShowReply(smallReply({{"ab", 1}}, {"a b"}));
  ASSERT_TRUE(vocab.has_value());
  const std::string saved = dir_ + "/saved.bin";
  ASSERT_TRUE(vocab->Save(saved, "d1", "m1").has_value());
  const std::string big = dir_ + "/big.bin";
  std::filesystem::copy_file(saved, big);
  std::filesystem::resize_file(big, std::uintmax_t{65} << 20);  // sparse: a valid start, then zeros

  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"a FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path_); }},
      {"a link to a good file", [&] { std::filesystem::create_symlink(saved, path_); }},
      {"a file past the size limit", [&] { std::filesystem::rename(big, path_); }},
  };
  for (const auto& [name, make] : cases) {
    // mkfifo and create_symlink fail if the name exists, so the previous case is cleared first.
    // Removing a link leaves its target alone, which keeps `saved` intact.
    std::filesystem::remove(path_);
    make();
    auto loaded = Vocabulary::Load(path_, "d1");
    EXPECT_FALSE(loaded.has_value()) << name;
  }
  // The caller fetches again and saves over it.
  ASSERT_TRUE(vocab->Save(path_, "d1", "m1").has_value());
  auto loaded = Vocabulary::Load(path_, "d1");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE(loaded->has_value());
}

TEST_F(VocabularyFile, KeepsTheModelNameSoARunWithoutAServerCanTellItsOwn) {
  auto vocab = Vocabulary::FromShowReply(smallReply({{"ab", 1}}, {"a b"}));
  ASSERT_TRUE(vocab.has_value());
  ASSERT_TRUE(vocab->Save(path_, "sha256:aaaa", "qwen3:latest").has_value());
  std::string digest;
  std::string model;
  // This form of Load lets the caller decide from the stored digest and model name. Returning
  // false gives an empty result, not an error. The views are copied into strings to be checked
  // after the call.
  auto loaded = Vocabulary::Load(path_, [&](std::string_view d, std::string_view m) {
    digest = d;
    model = m;
    return false;
  });
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_FALSE(loaded->has_value());
  EXPECT_EQ(digest, "sha256:aaaa");
  EXPECT_EQ(model, "qwen3:latest");

  // Names compare as the server's model list is matched: a missing tag means ":latest".
  const std::pair<const char*, bool> configured[] = {
      {"qwen3:latest", true}, {"qwen3", true}, {"qwen3:8b", false}, {"Qwen3", false}, {"qwen", false}, {"", false},
  };
  for (const auto& [name, found] : configured) {
    const auto counter = CachedCounter(path_, name);
    EXPECT_EQ(counter != nullptr, found) << name;
    if (counter) {
      // ab, space, ab: no merge takes in the space.
      EXPECT_EQ(counter->Count("ab ab"), 3u) << name;
    }
  }
  EXPECT_EQ(CachedCounter(dir_ + "/none.bin", "qwen3"), nullptr);

  // A vocabulary that cannot count is no counter, whoever it was saved for.
  json llama = smallReply({}, {});
  llama["model_info"]["tokenizer.ggml.model"] = "llama";
  auto unsupported = Vocabulary::FromShowReply(llama);
  ASSERT_TRUE(unsupported.has_value());
  ASSERT_TRUE(unsupported->Save(path_, "sha256:aaaa", "qwen3:latest").has_value());
  EXPECT_EQ(CachedCounter(path_, "qwen3"), nullptr);
}

}  // namespace
}  // namespace korvel::ai::budget
