// What the provider gateway costs per call, against the cost of decoding the
// picture it hands over: the fake relay answers at once with one 2048x2048 PNG
// in base64, the gateway sends, reads, parses and decodes the answer, and in
// alternating rounds the same PNG is decoded once by libvips. Prints both
// medians (wall and CPU) and the ratio of the gateway's call to the decode.
// Usage: bench_provider_gateway [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "fakes/fake_relay.hpp"
#include "generation_engine/provider_gateway.hpp"
#include "imaging/image_io.hpp"

namespace {

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  namespace ge = lumidrel::generation_engine;
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 15;
  lumidrel::imaging::init_imaging();

  // A photo-like picture: smooth gradients with fine noise, so the PNG has
  // the size of a typical generated result rather than of a flat colour.
  vips::VImage xy = vips::VImage::xyz(2048, 2048);
  vips::VImage x = xy[0], y = xy[1];
  vips::VImage noise = vips::VImage::gaussnoise(2048, 2048, vips::VImage::option()->set("sigma", 6.0));
  vips::VImage picture = (x * (255.0 / 2048)).bandjoin(y * (255.0 / 2048)).bandjoin((x + y) * (255.0 / 4096));
  picture = (picture + noise - 128).cast(VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  std::size_t len = 0;
  picture.write_to_buffer(".png", &buf, &len);
  const std::string png(static_cast<const char*>(buf), len);
  g_free(buf);

  lumidrel::fakes::FakeRelay relay;
  if (!relay.start()) return 1;
  const nlohmann::json answer = {{"data", nlohmann::json::array({{{"b64_json", lumidrel::core::base64_encode(png)}}})}};
  relay.set_reply("/v1/images/generations", lumidrel::fakes::FakeAction::reply(200, answer.dump()));
  ge::ImageProviderGateway gateway;
  ge::ProviderProfile profile{"openai_images",          relay.base_url(),        "sk-bench", "m",
                              nlohmann::json::object(), nlohmann::json::object()};
  ge::GenerationRequest request;
  request.prompt = "bench";
  request.resolution = "2K";

  std::vector<double> call_wall, call_cpu, decode_wall, decode_cpu;
  for (int i = 0; i < rounds + 1; ++i) {
    double c0 = cpu_ms();
    auto t0 = std::chrono::steady_clock::now();
    auto images = gateway.generate(profile, request);
    auto t1 = std::chrono::steady_clock::now();
    double c1 = cpu_ms();
    if (images.size() != 1 || images[0] != png) return 1;
    vips::VImage decoded = lumidrel::imaging::decode_into_memory(lumidrel::imaging::open_image(png));
    auto t2 = std::chrono::steady_clock::now();
    double c2 = cpu_ms();
    if (decoded.width() != 2048) return 1;
    if (i == 0) continue;  // the first round warms connections and caches
    call_wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    call_cpu.push_back(c1 - c0);
    decode_wall.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    decode_cpu.push_back(c2 - c1);
  }
  std::printf("png_bytes %zu\nanswer_bytes %zu\nrounds %d\n", png.size(), answer.dump().size(), rounds);
  std::printf("gateway_call_median_ms %.1f\ngateway_call_cpu_median_ms %.1f\n", median(call_wall), median(call_cpu));
  std::printf("png_decode_median_ms %.1f\npng_decode_cpu_median_ms %.1f\n", median(decode_wall), median(decode_cpu));
  std::printf("ratio_call_to_decode %.2f\nratio_call_to_decode_cpu %.2f\n", median(call_wall) / median(decode_wall),
              median(call_cpu) / median(decode_cpu));
  return 0;
}
