#include "internal/ai/budget/vocabulary.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/ai/budget/pretokenizer.hpp"
#include "internal/core/os.hpp"

namespace korvel::ai::budget {
namespace {

// Tokens llama.cpp makes control tokens by their text (end-of-turn and
// fill-in-the-middle markers), whatever type the vocabulary gives them.
constexpr std::string_view kControlByText[] = {
    "<|eot_id|>",
    "<|im_end|>",
    "<|end|>",
    "<|return|>",
    "<|call|>",
    "<end_of_turn>",
    "<|endoftext|>",
    "<|end_of_text|>",
    "<|eom_id|>",
    "<EOT>",
    "<end_of_utterance>",
    "</s>",
    "<\xEF\xBD\x9C\x65nd\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>",  // DeepSeek's, with full-width bars
    "<|fim_prefix|>",
    "<fim-prefix>",
    "<fim_prefix>",
    "<PRE>",
    "<|code_prefix|>",
    "<|fim_suffix|>",
    "<fim-suffix>",
    "<fim_suffix>",
    "<SUF>",
    "<|code_suffix|>",
    "<|fim_middle|>",
    "<fim-middle>",
    "<fim_middle>",
    "<MID>",
    "<|code_middle|>",
    "<|fim_pad|>",
    "<fim-pad>",
    "<fim_pad>",
    "<PAD>",
    "<|fim_repo|>",
    "<|repo_name|>",
    "<fim-repo>",
    "<REPO>",
    "<reponame>",
    "<|file_sep|>",
    "<file_sep>",
    "<fim-sep>",
};

}  // namespace

std::span<const std::string_view> ControlByText() { return kControlByText; }

namespace {

constexpr std::string_view kModelKey = "tokenizer.ggml.model";
constexpr std::string_view kPreKey = "tokenizer.ggml.pre";
constexpr std::string_view kTokensKey = "tokenizer.ggml.tokens";
constexpr std::string_view kMergesKey = "tokenizer.ggml.merges";
constexpr std::string_view kTypesKey = "tokenizer.ggml.token_type";
constexpr std::string_view kByteLevelModel = "gpt2";

// Token types of the model metadata that the server matches as a whole in text.
constexpr int kTypeUnknown = 2;
// Token types of the model metadata that the server matches as a whole in text.
constexpr int kTypeControl = 3;
constexpr int kTypeUserDefined = 4;

bool controlByText(std::string_view text) {
  const auto texts = ControlByText();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The file starts with kMagic and a format version; a new layout takes a new version.
constexpr std::string_view kMagic = "KRVVOCAB";
// 3: the special tokens include those llama.cpp makes control by their text.
constexpr std::uint32_t kFormat = 3;
constexpr std::uint32_t kByteOrder = 0x01020304;
// Qwen3's file is 1.7 MB; the largest vocabularies in use are a few times that.
constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

// Byte-level BPE spells each byte as a printable character: bytes that are
// printable Latin-1 stand for themselves, the other 68 take U+0100 onwards.
constexpr std::array<std::int16_t, 324> byteOfChar() {
  std::array<std::int16_t, 324> table{};
  // Latin-1 characters that are not printable, such as U+0020, spell no byte and keep -1.
  for (auto& entry : table) entry = -1;
  int next = 256;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    // The loop must run upwards, since a byte's place among the unprintable ones picks its
    // character: 0x00 takes index 256, and the space, 0x20, is the 33rd and takes 288, U+0120.
    // With 68 such bytes the last index is 323, which gives the table its size.
    table[static_cast<std::size_t>(printable ? b : next++)] = static_cast<std::int16_t>(b);
  }
  return table;
}
constexpr std::array<std::int16_t, 324> kByteOfChar = byteOfChar();

// The bytes a byte-level token text stands for; false when a character is
// outside the byte alphabet.
bool tokenBytes(std::string_view text, std::string& out) {
  out.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    char32_t cp = 0;
    if (b0 < 0x80) {
      cp = b0;
      i += 1;
    } else if ((b0 & 0xE0) == 0xC0 && i + 1 < text.size()) {
      cp = (char32_t{b0 & 0x1FU} << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3FU);
      i += 2;
    } else {
      // The alphabet ends at U+0143, so one- and two-byte sequences cover it; a longer one, or a
      // lead byte at the very end of the text, cannot belong to it.
      return false;
    }
    if (cp >= kByteOfChar.size() || kByteOfChar[cp] < 0) return false;
    out.push_back(static_cast<char>(kByteOfChar[cp]));
  }
  return true;
}

// Returns the first reason the metadata cannot be used, or an empty string when it can. `model`
// and `pre` are filled before the checks, so a rejected vocabulary still records what it was.
std::string unsupportedReason(const nlohmann::json& info, std::string& model, std::string& pre) {
  auto text = [&](std::string_view key) {
    const auto it = info.find(key);
    // A key that is absent or holds something other than a string reads as empty.
    return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  model = text(kModelKey);
  pre = text(kPreKey);
  if (model.empty()) return "no tokenizer in the model's metadata";
  if (model != kByteLevelModel) return fmt::format("tokenizer model '{}'", model);
  if (!SplitFor(pre)) return fmt::format("pre-tokenizer '{}'", pre);
  for (const auto key : {kTokensKey, kMergesKey}) {
    const auto it = info.find(key);
    if (it == info.end() || !it->is_array() || it->empty()) return fmt::format("no {} in the model's metadata", key);
  }
  return {};
}

// Little helpers for the file layout: fixed-width native integers and
// length-prefixed strings.
void putU32(std::string& out, std::uint32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }
void putString(std::string& out, std::string_view text) {
  putU32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads the layout front to back. A failed read returns zero or an empty view, leaves `pos` where
// it was and clears `ok` for good, so a caller may do several reads and test `ok` once before
// relying on them.
struct Reader {
  std::string_view bytes;
  std::size_t pos = 0;
  bool ok = true;

  std::uint32_t u32() {
    std::uint32_t value = 0;
    // `pos` never passes the end, so this subtraction cannot wrap, whereas adding a huge length
    // from a damaged file to `pos` could.
    if (bytes.size() - pos < 4) {
      ok = false;
      return 0;
    }
    std::memcpy(&value, bytes.data() + pos, 4);
    pos += 4;
    return value;
  }
  std::string_view take(std::size_t len) {
    if (bytes.size() - pos < len) {
      ok = false;
      return {};
    }
    const std::string_view out = bytes.substr(pos, len);
    pos += len;
    return out;
  }
  std::string_view string() { return take(u32()); }
};

}  // namespace

core::Result<Vocabulary> Vocabulary::FromShowReply(const nlohmann::json& reply) {
  if (!reply.is_object()) return core::Fail("model details are not a JSON object");
  Vocabulary vocab;
  const auto infoIt = reply.find("model_info");
  if (infoIt == reply.end() || !infoIt->is_object()) {
    vocab.unsupported_ = "no model_info in the model details";
    return vocab;
  }
  const nlohmann::json& info = *infoIt;
  vocab.unsupported_ = unsupportedReason(info, vocab.model_, vocab.pre_);
  if (!vocab.Supported()) return vocab;

  const nlohmann::json& tokens = info.at(std::string(kTokensKey));
  const nlohmann::json& merges = info.at(std::string(kMergesKey));
  const auto typesIt = info.find(kTypesKey);
  const nlohmann::json* types = nullptr;
  if (typesIt != info.end()) {
    if (!typesIt->is_array() || typesIt->size() != tokens.size())
      return core::Fail("{} has {} entries for {} tokens", kTypesKey, typesIt->is_array() ? typesIt->size() : 0,
                        tokens.size());
    types = &*typesIt;
  }
  if (tokens.size() >= kNoToken) return core::Fail("{} has too many entries", kTokensKey);
  vocab.tokenCount_ = static_cast<std::uint32_t>(tokens.size());
  vocab.byteTokens_.fill(kNoToken);

  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(tokens.size());
  std::string bytes;
  for (std::uint32_t id = 0; id < vocab.tokenCount_; ++id) {
    const nlohmann::json& token = tokens[id];
    if (!token.is_string()) return core::Fail("{} entry {} is not a string", kTokensKey, id);
    const auto& text = token.get_ref<const std::string&>();
    int type = 1;
    if (types != nullptr) {
      const nlohmann::json& t = (*types)[id];
      if (!t.is_number_integer()) return core::Fail("{} entry {} is not an integer", kTypesKey, id);
      type = t.get<int>();
    }
    ids.emplace(text, id);
    if (type == kTypeControl || type == kTypeUserDefined || type == kTypeUnknown || controlByText(text)) {
      if (!text.empty()) vocab.specials_.push_back({text, id});
      continue;
    }
    if (tokenBytes(text, bytes) && bytes.size() == 1) {
      auto& slot = vocab.byteTokens_[static_cast<unsigned char>(bytes[0])];
      if (slot == kNoToken) slot = id;
    }
  }
  for (std::size_t b = 0; b < 256; ++b) {
    if (vocab.byteTokens_[b] == kNoToken) {
      vocab.unsupported_ = fmt::format("no token for the byte 0x{:02x}", b);
      vocab.specials_.clear();
      return vocab;
    }
  }

  vocab.merges_.reserve(merges.size());
  std::string joined;
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    const nlohmann::json& merge = merges[rank];
    if (!merge.is_string()) return core::Fail("{} entry {} is not a string", kMergesKey, rank);
    const auto& text = merge.get_ref<const std::string&>();
    const std::size_t space = text.find(' ');
    if (space == std::string::npos) return core::Fail("{} entry {} is not a pair: {}", kMergesKey, rank, text);
    const std::string_view left(text.data(), space);
    const std::string_view right(text.data() + space + 1, text.size() - space - 1);
    joined.assign(left);
    joined.append(right);
    const auto l = ids.find(left);
    const auto r = ids.find(right);
    const auto j = ids.find(joined);
    // A merge whose parts or result the vocabulary lacks can never apply.
    if (l == ids.end() || r == ids.end() || j == ids.end()) continue;
    vocab.merges_.push_back({l->second, r->second, j->second});
  }
  return vocab;
}

core::Result<> Vocabulary::Save(const std::string& path, std::string_view digest, std::string_view model) const {
  std::string out;
  out.reserve(64 + merges_.size() * sizeof(Merge) + 1024);
  out.append(kMagic);
  putU32(out, kFormat);
  putU32(out, kByteOrder);
  putString(out, digest);
  putString(out, model);
  putString(out, model_);
  putString(out, pre_);
  putString(out, unsupported_);
  putU32(out, tokenCount_);
  for (const std::uint32_t id : byteTokens_) putU32(out, id);
  putU32(out, static_cast<std::uint32_t>(specials_.size()));
  for (const auto& special : specials_) {
    putU32(out, special.id);
    putString(out, special.text);
  }
  putU32(out, static_cast<std::uint32_t>(merges_.size()));
  // decode copies these bytes straight into an array of Merge, so the order written here must
  // match the order of the struct's fields.
  for (const Merge& m : merges_) {
    putU32(out, m.left);
    putU32(out, m.right);
    putU32(out, m.result);
  }

  // Written beside the target and renamed over it, so a reader sees the old
  // file or the new one, never a part.
  const std::string temp = fmt::format("{}.{}.tmp", path, ::getpid());
  core::Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const int fd = file.get();
  if (!file.valid()) return core::Fail("creating {}: {}", temp, std::strerror(errno));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t wrote = ::write(fd, out.data() + done, out.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      // Closing and unlinking may change errno, so the cause is kept first.
      const int saved = errno;
      file.reset();
      ::unlink(temp.c_str());
      return core::Fail("writing {}: {}", temp, std::strerror(saved));
    }
    done += static_cast<std::size_t>(wrote);
  }
  // Closed by hand: a failed close can mean the data never reached the disk.
  if (::close(file.release()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return core::Fail("writing {}: {}", temp, std::strerror(saved));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return core::Fail("renaming {} to {}: {}", temp, path, std::strerror(saved));
  }
  return {};
}

core::Result<std::optional<Vocabulary>> Vocabulary::Load(const std::string& path, std::string_view digest) {
  return Load(path, [digest](std::string_view saved, std::string_view /*model*/) { return saved == digest; });
}

core::Result<std::optional<Vocabulary>> Vocabulary::Load(const std::string& path, const Wanted& wanted) {
  auto read = core::ReadFileBounded(path, kMaxFileBytes);
  if (!read) {
    if (read.error().Is(core::ErrNoSuchFile)) return std::nullopt;
    return tl::unexpected(std::move(read).error());
  }
  const std::string bytes = std::move(*read);
  bool unwanted = false;
  auto vocab = decode(bytes, wanted, unwanted);
  if (!vocab) return tl::unexpected(std::move(vocab).error().Wrap("loading {}", path));
  if (unwanted) return std::nullopt;
  return std::optional<Vocabulary>(std::move(*vocab));
}

// Sets `unwanted` and returns an empty vocabulary when the file is intact so far but not for this
// caller; damage is an error instead.
core::Result<Vocabulary> Vocabulary::decode(std::string_view bytes, const Wanted& wanted, bool& unwanted) {
  unwanted = false;
  auto corrupt = [](std::string_view what) {
    return core::Fail(core::Error(fmt::format("{}: {}", ErrVocabularyCorrupt.text, what), &ErrVocabularyCorrupt));
  };
  Reader in{bytes};
  if (in.take(kMagic.size()) != kMagic) return corrupt("not a vocabulary file");
  // Another format version or another machine's byte order: written by some
  // other build, so fetch again rather than fail.
  if (in.u32() != kFormat || in.u32() != kByteOrder || !in.ok) {
    unwanted = true;
    return Vocabulary();
  }
  const std::string_view digest = in.string();
  const std::string_view model = in.string();
  if (!in.ok) return corrupt("cut short");
  // Asked before the tables are read, so a file for another model costs no further decoding.
  if (!wanted(digest, model)) {
    unwanted = true;
    return Vocabulary();
  }
  Vocabulary vocab;
  vocab.model_ = in.string();
  vocab.pre_ = in.string();
  vocab.unsupported_ = in.string();
  vocab.tokenCount_ = in.u32();
  for (auto& id : vocab.byteTokens_) id = in.u32();
  const std::uint32_t specialCount = in.u32();
  // Each special takes at least 8 bytes, its id and its length, so 80 remaining bytes allow at
  // most 10. Without this bound a damaged count could make reserve ask for gigabytes.
  if (!in.ok || specialCount > (bytes.size() - in.pos) / 8) return corrupt("cut short");
  vocab.specials_.reserve(specialCount);
  for (std::uint32_t i = 0; i < specialCount && in.ok; ++i) {
    const std::uint32_t id = in.u32();
    vocab.specials_.push_back({std::string(in.string()), id});
  }
  const std::uint32_t mergeCount = in.u32();
  if (!in.ok || mergeCount > (bytes.size() - in.pos) / sizeof(Merge)) return corrupt("cut short");
  const std::string_view raw = in.take(std::size_t{mergeCount} * sizeof(Merge));
  if (!in.ok || in.pos != bytes.size()) return corrupt("cut short or overlong");
  vocab.merges_.resize(mergeCount);
  // With no merges the vector's data pointer may be null, which memcpy does not allow even for
  // zero bytes.
  if (mergeCount > 0) std::memcpy(vocab.merges_.data(), raw.data(), raw.size());

  const std::uint32_t count = vocab.tokenCount_;
  // Only a supported vocabulary has all its byte slots filled; others may hold kNoToken or zeros
  // and would fail the range check. The split is looked up again because the build that saved the
  // file may have known other names.
  if (vocab.Supported()) {
    if (!SplitFor(vocab.pre_)) vocab.unsupported_ = fmt::format("pre-tokenizer '{}'", vocab.pre_);
    for (const std::uint32_t id : vocab.byteTokens_)
      if (id >= count) return corrupt("byte token out of range");
  }
  for (const auto& special : vocab.specials_)
    if (special.id >= count || special.text.empty()) return corrupt("special token out of range");
  // The merges were copied in as raw bytes, so this is the first look at their ids.
  for (const Merge& m : vocab.merges_)
    if (m.left >= count || m.right >= count || m.result >= count) return corrupt("merge out of range");
  return vocab;
}

}  // namespace korvel::ai::budget
