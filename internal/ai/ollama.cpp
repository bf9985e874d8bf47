#include "internal/ai/ollama.hpp"

#include <algorithm>
#include <istream>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/ai/http.hpp"
#include "internal/ai/reply.hpp"
#include "internal/ai/request.hpp"

namespace korvel::ai {

namespace {

using nlohmann::json;

constexpr long kReadyLimitMs = 5000;
// What a well-behaved server sends is far smaller; anything past these caps
// is a fault, and is never held in memory.
constexpr std::size_t kMaxGenerateReply = 1 << 20;
constexpr std::size_t kMaxTagsReply = 16 << 20;
constexpr std::size_t kMaxPullLine = 64 << 10;
// The model details carry the whole vocabulary, tens of MiB for the largest:
// this cap only stops a reply that never ends.
constexpr std::size_t kMaxShowReply = 256 << 20;
constexpr std::string_view kServer = "Ollama";

// How the server words a prompt longer than the context, with and without context shift.
constexpr std::string_view kOverflowTexts[] = {"exceeds the context length", "longer than the context length"};

// Failures before a usable reply say so first, in the words users know from Ollama.
constexpr std::string_view kRequestFailed = "ollama request failed";

core::Error requestFailed(std::string_view why) {
  return core::Error(fmt::format("{}: {}", kRequestFailed, why), &ErrModelRequest);
}

// Go reads JSON members by exact name, else without regard to case: so does Ollama.
const json* field(const json& object, std::string_view name) { return Member(object, name, Keys::kAnyCase); }
core::Result<std::string> textField(const json& object, std::string_view name) {
  return TextMember(object, name, Keys::kAnyCase);
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string decoderMessage(const json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// A read-only stream over bytes that are already in memory.
class ViewBuf : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view bytes) {
    char* begin = const_cast<char*>(bytes.data());
    setg(begin, begin, begin + bytes.size());
  }
};

// The first JSON value of `bytes`; whatever follows it is not looked at.
core::Result<json> decodeFirst(std::string_view bytes) {
  ViewBuf buf(bytes);
  std::istream in(&buf);
  json value;
  try {
    in >> value;
  } catch (const json::exception& e) {
    return core::Fail(core::Error(decoderMessage(e)));
  }
  return value;
}

// The names of a tags reply. Null (or no "models") is an empty list; any
// other shape is not a tags reply.
core::Result<std::vector<std::string>> modelNames(const json& reply) {
  std::vector<std::string> names;
  if (reply.is_null()) return names;
  if (!reply.is_object()) return core::Fail("not an object");
  const json* models = field(reply, "models");
  if (models == nullptr || models->is_null()) return names;
  if (!models->is_array()) return core::Fail("\"models\" is not an array");
  for (const json& entry : *models) {
    if (!entry.is_null() && !entry.is_object()) return core::Fail("a model entry is not an object");
    TRY_ASSIGN(auto name, textField(entry, "name"));
    names.push_back(std::move(name));
  }
  return names;
}

bool sameModel(const std::string& name, const std::string& model) {
  return name == model || (model.find(':') == std::string::npos && name == model + ":latest");
}

bool hasModel(const std::vector<std::string>& names, const std::string& model) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return sameModel(name, model); });
}

struct Listed {
  std::string name;
  std::string digest;  ///< empty when the entry does not say
};

// The first tags entry naming `model`.
Listed listedModel(const json& reply, const std::string& model) {
  const json* models = field(reply, "models");
  if (models == nullptr || !models->is_array()) return {};
  for (const json& entry : *models) {
    auto name = textField(entry, "name");
    if (!name || !sameModel(*name, model)) continue;
    auto digest = textField(entry, "digest");
    return {std::move(*name), digest ? std::move(*digest) : std::string()};
  }
  return {};
}

}  // namespace

constexpr ServerWords kWords{"the Ollama server", "start it with 'ollama serve'",
                             "check --host, GH_KORVEL_OLLAMA_HOST or OLLAMA_HOST"};

std::string ReadinessFailure(CURLcode code, std::string_view reason, std::string_view shown, long limitMs) {
  return ConnectionFailure(kWords, code, reason, shown, limitMs);
}

OllamaModel::OllamaModel(std::string host, std::string model, std::chrono::seconds timeout)
    : host_(std::move(host)), model_(std::move(model)), timeout_(timeout) {
  while (!host_.empty() && host_.back() == '/') host_.pop_back();
}

core::Result<> OllamaModel::EnsureReady(const ReadyHooks& hooks) {
  const std::string shown = http::WithoutCredentials(host_);
  TRY_ASSIGN(const auto where, http::MakeTarget(host_, "/api/tags", kServer));
  const long limit = std::min<long>(kReadyLimitMs, TimeoutMs(timeout_));
  TRY_ASSIGN(const auto request, http::OpenRequest(where, limit));

  std::string body;
  const CURLcode rc = http::Perform(*request, body, kMaxTagsReply);
  if (request->tooLarge) {
    // It answers, so starting it is no advice.
    return core::Fail("the Ollama server at {} sent a {}", shown, http::TooLargeText(kMaxTagsReply));
  }
  if (rc != CURLE_OK && request->head.status == 0) {
    return core::Fail("{}", ReadinessFailure(rc, request->failure(rc), shown, limit));
  }
  // Whatever the status, a body that decodes is a model list; a reply cut off
  // by the deadline is not.
  const auto unexpectedReply = [&shown] {
    return core::Fail("the Ollama server at {} gave an unexpected response — start it with 'ollama serve'", shown);
  };
  if (rc != CURLE_OK) return unexpectedReply();
  auto decoded = decodeFirst(body);
  if (!decoded) return unexpectedReply();
  auto names = modelNames(*decoded);
  if (!names) return unexpectedReply();
  if (hasModel(*names, model_)) {
    const Listed listed = listedModel(*decoded, model_);
    loadCounter(listed.digest, listed.name);
    return {};
  }

  if (hooks.warn) hooks.warn(fmt::format("Model {} is not available locally", model_));
  if (!hooks.confirm || !hooks.confirm(fmt::format("Pull {} now?", model_))) {
    return core::Fail("model {0} is not available — run 'ollama pull {0}'", model_);
  }
  // One line per phase: the server repeats a phase's status many times.
  std::string last;
  auto progress = [&](const std::string& status) {
    if (status.empty() || status == last) return;
    if (hooks.note) hooks.note("  " + status);
    last = status;
  };
  if (auto pulled = pull(progress); !pulled) return core::Fail(std::move(pulled).error().Wrap("pulling {}", model_));
  if (hooks.success) hooks.success(fmt::format("✓ Pulled {}", model_));
  loadCounter({}, {});
  return {};
}

void OllamaModel::loadCounter(const std::string& digest, const std::string& listedName) {
  std::optional<budget::Vocabulary> vocabulary;
  const bool cached = !vocabularyCache_.empty() && !digest.empty();
  if (cached) {
    // A damaged file is fetched again and replaced.
    if (auto loaded = budget::Vocabulary::Load(vocabularyCache_, digest); loaded && *loaded) {
      vocabulary = std::move(**loaded);
    }
  }
  if (!vocabulary) {
    auto fetched = fetchVocabulary();
    if (!fetched) return;  // counts are then estimated, and the user is told so
    vocabulary = std::move(*fetched);
    // Unsupported vocabularies are kept too, so the next run does not fetch in vain.
    if (cached) (void)vocabulary->Save(vocabularyCache_, digest, listedName);
  }
  if (!vocabulary->Supported()) return;
  if (auto counter = budget::BpeCounter::Create(*vocabulary)) {
    counter_ = std::make_shared<const budget::BpeCounter>(std::move(*counter));
  }
}

std::shared_ptr<const budget::BpeCounter> CachedCounter(const std::string& path, const std::string& model) {
  // Only the server knows the digest; the name is what a run without one can
  // go by, compared as readiness compares it with the server's list.
  auto loaded = budget::Vocabulary::Load(path, [&model](std::string_view /*digest*/, std::string_view name) {
    return sameModel(std::string(name), model);
  });
  if (!loaded || !*loaded || !(*loaded)->Supported()) return nullptr;
  auto counter = budget::BpeCounter::Create(**loaded);
  if (!counter) return nullptr;
  return std::make_shared<const budget::BpeCounter>(std::move(*counter));
}

core::Result<budget::Vocabulary> OllamaModel::fetchVocabulary() const {
  TRY_ASSIGN(const auto where, http::MakeTarget(host_, "/api/show", kServer));
  TRY_ASSIGN(const auto request, http::OpenRequest(where, TimeoutMs(timeout_)));
  const std::string body = ShowBody(model_);
  http::PostJson(*request, body);
  std::string reply;
  const CURLcode rc = http::Perform(*request, reply, kMaxShowReply);
  if (request->tooLarge) return core::Fail(core::Error(http::TooLargeText(kMaxShowReply)));
  if (rc != CURLE_OK) return core::Fail(core::Error(request->failure(rc)));
  if (request->head.status != 200) return core::Fail("ollama returned HTTP {}", request->head.status);
  const json decoded = json::parse(reply, nullptr, false);
  if (decoded.is_discarded()) return core::Fail("the model details are not JSON");
  return budget::Vocabulary::FromShowReply(decoded);
}

core::Result<> OllamaModel::pull(const std::function<void(const std::string&)>& progress) const {
  TRY_ASSIGN(const auto where, http::MakeTarget(host_, "/api/pull", kServer));
  // A download may take any time: no limit at all.
  TRY_ASSIGN(const auto request, http::OpenRequest(where, 0));
  const std::string body = PullBody(model_);
  http::PostJson(*request, body);

  // No limit on the whole download, but a pull that stops sending ends.
  http::StreamingBody stream(*request, kMaxPullLine, timeout_);
  // A read error before the stream ended fails the pull, whatever came before.
  auto readError = [&]() -> std::optional<core::Error> {
    if (stream.lineTooLong()) {
      return requestFailed(http::TooLargeText(kMaxPullLine, "progress line"));
    }
    if (stream.stalled()) return core::Error(fmt::format("no progress for {} s", timeout_.count()));
    if (stream.done() && stream.result() != CURLE_OK) return core::Error(request->failure(stream.result()));
    return std::nullopt;
  };
  stream.awaitHead();
  const http::ReplyHead& head = request->head;
  if (head.status == 0) {
    if (auto failed = readError()) return core::Fail(std::move(*failed));
    return core::Fail(core::Error(request->failure(stream.result())));
  }
  if (head.status != 200) {
    return core::Fail(requestFailed(head.statusText));
  }

  std::istream in(&stream);
  for (;;) {
    in >> std::ws;
    const int next = in.peek();
    if (next == std::char_traits<char>::eof() || next == '}' || next == ']') break;
    json object;
    try {
      in >> object;
    } catch (const json::exception& e) {
      if (auto failed = readError()) return core::Fail(std::move(*failed));
      return core::Fail(core::Error(decoderMessage(e)));
    }
    if (!object.is_object() && !object.is_null()) {
      return core::Fail("cannot decode a pull progress object from a {}", object.type_name());
    }
    TRY_ASSIGN(const auto status, textField(object, "status"));
    TRY_ASSIGN(auto error, textField(object, "error"));
    // The server reports a failed download inside a 200 stream.
    if (!error.empty()) return core::Fail(core::Error(std::move(error)));
    progress(status);
  }
  if (auto failed = readError()) return core::Fail(std::move(*failed));
  return {};
}

core::Result<Generation> OllamaModel::Generate(std::string_view prompt, int tokenLimit, int contextSize) const {
  TRY_ASSIGN(const auto where, http::MakeTarget(host_, "/api/generate", kServer));
  const std::string body = GenerateBody({model_, prompt, tokenLimit, contextSize});

  const long limit = TimeoutMs(timeout_);
  TRY_ASSIGN(const auto opened, http::OpenRequest(where, limit));
  http::Request& request = *opened;
  http::PostJson(request, body);
  std::string reply;
  const CURLcode rc = http::Perform(request, reply, kMaxGenerateReply);
  if (request.tooLarge) {
    return core::Fail("{}: {}", kRequestFailed, http::TooLargeText(kMaxGenerateReply));
  }
  if (rc != CURLE_OK) {
    return core::Fail(GenerationFailure(kWords, rc, request.head.status != 0, request.failure(rc),
                                        http::WithoutCredentials(host_), limit));
  }

  // Decoded before the status is looked at, so a non-JSON error page reads as an unexpected payload.
  auto decoded = decodeFirst(reply);
  // The decoder's own words would mean nothing to the user.
  if (!decoded) return core::Fail("ollama returned unexpected payload: not JSON (HTTP {})", request.head.status);
  if (!decoded->is_object() && !decoded->is_null()) {
    decoded = core::Fail("cannot decode a generate reply from a {}", decoded->type_name());
  }
  if (!decoded) return core::Fail(std::move(decoded).error().Wrap("ollama returned unexpected payload"));
  auto response = textField(*decoded, "response");
  if (!response) return core::Fail(std::move(response).error().Wrap("ollama returned unexpected payload"));
  auto error = textField(*decoded, "error");
  if (!error) return core::Fail(std::move(error).error().Wrap("ollama returned unexpected payload"));

  // An error member fails the request whatever the status: some servers
  // report a crashed runner inside a 200 reply with an empty response.
  if (!error->empty()) {
    const core::Sentinel* kind = OverContext(*error, kOverflowTexts) ? &ErrContextOverflow : nullptr;
    return core::Fail(core::Error(fmt::format("ollama: {}", *error), kind));
  }
  if (request.head.status == 200) {
    if (response->empty()) return core::Fail("the Ollama server sent a reply without text");
    return Generation{std::move(*response), IntMember(*decoded, "prompt_eval_count", 0, Keys::kAnyCase)};
  }
  return core::Fail("ollama returned HTTP {}", request.head.status);
}

}  // namespace korvel::ai
