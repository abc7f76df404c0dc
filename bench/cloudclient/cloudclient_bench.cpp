// 10,000 change records submitted by the cloud client (encoded, LZ4-compressed and posted to
// the loopback TLS peer, one record per post and in job-run batches of 50), beside a bare
// libcurl loop over one reused connection that does the same work: it encodes and compresses
// each body from the records as it goes and posts it (the headline: client / bare, goal at most
// 1.2). A second bare loop posts the same bodies made beforehand, which shows what the encoding
// and compression cost. The loops run interleaved, several times, the order changing from run
// to run, and the ratios are printed with their spread. The program runs with the agent's
// allocator settings (agent/main/allocator.cpp is linked in), the bare loops as the client.
#include <curl/curl.h>
#include <lz4.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "collector/client/tolmclient/tolmclient.h"
#include "collector/log/log.h"
#include "internal/messagetypes/authservice/authservice.h"
#include "internal/tolmapi/tolmapi.h"
#include "tools/cloudpeer/cloudpeer.h"

namespace {

namespace mt = internal::messagetypes;
namespace tc = collector::client::tolmclient;
using Clock = std::chrono::steady_clock;
using tools::cloudpeer::Peer;

constexpr int kRecords = 10000;
constexpr int kRepeats = 7;
constexpr const char* kToken = "bench-session-token";
constexpr const char* kURL = "https://test.cloud.test/changedata/submitChange";

class Null : public collector::log::Writer {
 public:
  void Write(std::string_view) override {}
};

std::shared_ptr<mt::changeservice::ChangeData> Record(int i) {
  auto cd = std::make_shared<mt::changeservice::ChangeData>();
  auto& g = cd->Gateway();
  g.Address = "10.0.0." + std::to_string(i % 250);
  g.ServiceName = "svc";
  g.ServiceOwner = "owner";
  g.ServiceVersion = 3;
  g.Resource = "show running-config section " + std::to_string(i);
  g.ChangeType = "update";
  g.Content = "interface Gi0/" + std::to_string(i) + "\n description uplink " +
              std::string(300, static_cast<char>('a' + i % 26)) + "\n";
  return cd;
}

// One body as the client sends it: the record stream of the batch, as one LZ4 block.
struct Body {
  std::string block;
  size_t plain = 0;
};

Body Compressed(const std::vector<std::shared_ptr<mt::changeservice::ChangeData>>& batch) {
  mt::changeservice::ChangeDataResult r{.Token = kToken, .ChangeDatas = batch};
  Body b;
  const std::string plain = mt::Encode(r);
  b.plain = plain.size();
  b.block.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(plain.size()))));
  const int n = LZ4_compress_default(plain.data(), b.block.data(), static_cast<int>(plain.size()),
                                     static_cast<int>(b.block.size()));
  b.block.resize(static_cast<size_t>(n));
  return b;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

void BarePost(CURL* h, const Body& b);

// The bare loop: one handle, one connection, the prepared bodies.
double Bare(CURL* h, const std::vector<Body>& bodies) {
  const auto t0 = Clock::now();
  for (const auto& b : bodies) BarePost(h, b);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The bare loop making each body from the records as it goes.
double BareEncoding(
    CURL* h,
    const std::vector<std::vector<std::shared_ptr<mt::changeservice::ChangeData>>>& batches) {
  const auto t0 = Clock::now();
  for (const auto& batch : batches) BarePost(h, Compressed(batch));
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BarePost(CURL* h, const Body& b) {
  {
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "X-Trace-Id: 7c9e6679-7425-40de-944b-e07fc1f90ae7");
    headers = curl_slist_append(headers, "Content-Type: application/lz4");
    headers = curl_slist_append(headers, ("Uncompressedsize: " + std::to_string(b.plain)).c_str());
    headers = curl_slist_append(headers, (std::string("Cookie: SID-test=") + kToken).c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.block.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.block.size()));
    long code = 0;
    if (curl_easy_perform(h) != CURLE_OK ||
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 200) {
      std::fprintf(stderr, "bare post failed\n");
      std::exit(1);
    }
    curl_slist_free_all(headers);
  }
}

double Client(
    tc::TolmClient& client, const internal::tolmapi::Context& ctx,
    const std::vector<std::vector<std::shared_ptr<mt::changeservice::ChangeData>>>& batches) {
  const auto t0 = Clock::now();
  for (const auto& batch : batches) {
    if (auto err = client.SubmitChange(ctx, "monitor", "", batch)) {
      std::fprintf(stderr, "client post failed: %s\n", err->Error().c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto null = std::make_shared<Null>();
  collector::log::InitLoggers(null, null, null, null);
  tools::cloudpeer::SetCloudIdentity();
  Peer peer;
  peer.KeepRequests(false);
  peer.Script("/register", {{.status = 200,
                             .body = mt::Encode(mt::authservice::RegistrationResponse{
                                 .Token = kToken, .Cipher = "", .Error = ""})}});

  library::httpclient::Options opts;
  opts.ca_file = peer.GetCerts().ca;
  opts.connect_to = {peer.ConnectTo()};
  library::clock::Clock& clock = library::clock::Real();
  auto http = std::make_shared<library::httpclient::CircuitClient>(opts, clock);
  tc::TolmClient client({http, http, http, http, http, http, http}, clock);
  const auto ctx = internal::tolmapi::WithTraceID(internal::tolmapi::Background(),
                                                  "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  if (auto err = client.RegisterCollector(ctx)) {
    std::fprintf(stderr, "registration failed: %s\n", err->Error().c_str());
    return 1;
  }

  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, kURL);
  curl_easy_setopt(h, CURLOPT_CAINFO, peer.GetCerts().ca.c_str());
  curl_slist* connect_to = curl_slist_append(nullptr, peer.ConnectTo().c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);

  std::vector<std::shared_ptr<mt::changeservice::ChangeData>> records;
  for (int i = 0; i < kRecords; ++i) records.push_back(Record(i));

  std::printf("%d change records, %d runs each, interleaved\n", kRecords, kRepeats);
  for (int per_post : {1, 50}) {
    std::vector<std::vector<std::shared_ptr<mt::changeservice::ChangeData>>> batches;
    std::vector<Body> bodies;
    size_t wire = 0;
    for (int i = 0; i < kRecords; i += per_post) {
      batches.emplace_back(records.begin() + i, records.begin() + std::min(kRecords, i + per_post));
      bodies.push_back(Compressed(batches.back()));
      wire += bodies.back().block.size();
    }
    Client(client, ctx, batches);  // warm every path
    Bare(h, bodies);
    BareEncoding(h, batches);
    peer.Clear();
    std::vector<double> ours, bare, bare_enc, ratio, ratio_enc;
    for (int r = 0; r < kRepeats; ++r) {
      // A different order each run, so that no loop always follows the same one.
      double t[3] = {};
      for (int k = 0; k < 3; ++k) {
        switch ((r + k) % 3) {
          case 0:
            t[0] = Client(client, ctx, batches);
            break;
          case 1:
            t[1] = Bare(h, bodies);
            break;
          default:
            t[2] = BareEncoding(h, batches);
            break;
        }
      }
      ours.push_back(t[0]);
      bare.push_back(t[1]);
      bare_enc.push_back(t[2]);
      ratio.push_back(t[0] / t[1]);
      ratio_enc.push_back(t[0] / t[2]);
    }
    if (peer.Count() != 3 * kRepeats * batches.size()) {
      std::fprintf(stderr, "the peer answered %zu posts, expected %zu\n", peer.Count(),
                   3 * kRepeats * batches.size());
      return 1;
    }
    auto spread = [](const std::vector<double>& v) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.2f (min %.2f, max %.2f)", Median(v),
                    *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
      return std::string(buf);
    };
    std::printf(
        "%2d per post (%zu posts, %.1f MB compressed): client %.1f ms, bare libcurl %.1f ms, "
        "bare libcurl with the bodies made beforehand %.1f ms\n"
        "  client / bare (both encode and compress)  %s  (goal: at most 1.2)\n"
        "  client / bare with the bodies made beforehand  %s\n",
        per_post, batches.size(), static_cast<double>(wire) / 1e6, Median(ours), Median(bare_enc),
        Median(bare), spread(ratio_enc).c_str(), spread(ratio).c_str());
  }
  curl_slist_free_all(connect_to);
  curl_easy_cleanup(h);
  return 0;
}
