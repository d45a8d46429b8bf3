// Writes the seed corpus: one input per message kind and a few complete
// conversations, each in the layout fuzz_entry.hpp describes.
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/samples.hpp"

using namespace tarnuvo::protocol;
using namespace tarnuvo::protocol::testing;

namespace {

// Puts the two leading bytes before the encoded frames and replaces any file of the same name. The
// folder must already exist, since fopen does not create it. Any failure ends the program with
// status 1.
void write_seed(const std::string& dir, const std::string& name, std::uint8_t start, std::uint8_t entries,
                const std::vector<Envelope>& envelopes) {
  std::vector<std::uint8_t> input = {start, entries};
  for (const auto& e : envelopes) {
    auto frame = encode_control_frame(e);
    // Encoding validates, so a sample that breaks a rule stops the run instead of becoming a seed.
    if (!frame) {
      std::fprintf(stderr, "seed %s: %s\n", name.c_str(), std::string(frame.error().code()).c_str());
      std::exit(1);
    }
    input.insert(input.end(), frame->begin(), frame->end());
  }
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  // The null test must come first. fclose is checked too, because buffered bytes may fail to reach
  // the disk only then.
  if (!f || std::fwrite(input.data(), 1, input.size(), f) != input.size() || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  // One frame of each kind, from the state that accepts it.
  const std::uint8_t state_for[24] = {0, 0, 1, 3, 4, 5, 5, 7, 7, 7, 7, 0, 1, 1, 1, 2, 6, 1, 8, 9, 9, 9, 9, 9};
  for (std::uint32_t type = 1; type <= kMessageTypeCount; ++type) {
    write_seed(dir, "kind-" + std::string(message_type_name(type)), static_cast<std::uint8_t>(state_for[type] | 0x40),
               2, {sample_envelope(type)});
  }
  const Envelope hello = sample_envelope(1);
  // Frame order matters in the conversations, as run_input carries one session through them all.
  write_seed(dir, "talk-transfer-with-plan", 0x80, 0,
             {hello, hello, sample_envelope(12), sample_envelope(13), sample_envelope(2), sample_envelope(3),
              sample_envelope(4), sample_envelope(5), sample_envelope(5), sample_envelope(6), sample_envelope(16),
              sample_envelope(7), sample_envelope(8), sample_envelope(9), sample_envelope(10)});
  // The second offer comes after the rejection, within the same session.
  write_seed(dir, "talk-rejected-then-offer", 0, 0,
             {hello, sample_envelope(2), wrap(sample_decision(DecisionStatus::rejected)), sample_envelope(2),
              sample_envelope(3), sample_envelope(4), sample_envelope(5), sample_envelope(6), sample_envelope(7)});
  // Goes from the resume map straight to a chunk header, with no offer or manifest between.
  write_seed(dir, "talk-resume", 0, 0, {hello, sample_envelope(14), sample_envelope(15), sample_envelope(7)});
  write_seed(dir, "talk-relay", 0, 0,
             {hello, sample_envelope(17), sample_envelope(18), sample_envelope(19), sample_envelope(20),
              sample_envelope(21), sample_envelope(22), sample_envelope(23), sample_envelope(11)});
  // The registration is answered with accepted = false and an error, then an ordinary offer
  // follows.
  write_seed(dir, "talk-relay-refused", 0, 0,
             {hello, sample_envelope(17), wrap(RelayRegisterAck{false, sample_error(), {}}), sample_envelope(2)});
  TransferOffer text = sample_offer(1);
  text.is_text = true;
  text.send_type = 3;
  // Built by text_preview_summary because the offer is validated when encoded, and check_preview
  // requires such summaries to pass.
  text.text_preview = text_preview_summary("Hello  world\nsecond line");
  write_seed(dir, "text-offer", 1, 0, {wrap(text)});
  return 0;
}
