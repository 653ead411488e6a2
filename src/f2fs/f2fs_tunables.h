// The node's tunables: what they held before a run, the aggressive values a run writes, and the
// way back.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tidyd {

inline constexpr size_t kTunableCount = 78;
// Every tunable file a node may have, in table order.
extern const std::array<std::string_view, kTunableCount> kTunableNames;

class TunableTable {
 public:
  // Saves the current text of every tunable that reads (those become present). A mode the
  // kernel shows by name ("GC_URGENT_HIGH") is saved as the number it takes back.
  void snapshot(int node_fd, const std::string& node_dir);
  // Writes the aggressive values to the present tunables.
  void apply_aggressive(int node_fd, const std::string& node_dir) const;
  // Writes the saved texts back ("gc_urgent" first) and reads each back; nothing without a
  // snapshot. Returns the tunables that do not hold their saved value afterwards.
  std::vector<std::string> restore(int node_fd, const std::string& node_dir) const;

  // The snapshot as "name=value" lines, and back; load is false (and the table invalid) when
  // the text names no known tunable.
  std::string serialize() const;
  bool load(std::string_view text);
  void clear();

  bool valid() const { return valid_; }
  bool present(std::string_view name) const;

 private:
  struct Slot {
    std::string saved;
    bool present = false;
  };
  const Slot* find(std::string_view name) const;

  std::array<Slot, kTunableCount> slots_{};
  bool valid_ = false;
};

// The process-wide table of the cleaning task.
TunableTable& f2fs_tunables();

}  // namespace tidyd
