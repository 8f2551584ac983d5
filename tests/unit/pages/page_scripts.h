#pragma once
// The page scripts as they stand in web/, to check that the pages carry them.

#include <fstream>
#include <sstream>
#include <string>

namespace quendra::testing {

inline std::string WebScript(const std::string& name) {
  std::ifstream in(std::string(QUENDRA_WEB_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quendra::testing
