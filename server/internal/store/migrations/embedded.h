// The migration files built into the program.
#pragma once

#include <string_view>
#include <vector>

namespace ostrel::store::migrations {

struct EmbeddedFile {
  std::string_view name;  // "00001_initial_schema.sql"
  std::string_view text;
};

// In file-name order; generated from the .sql files beside this header.
const std::vector<EmbeddedFile>& EmbeddedFiles();

}  // namespace ostrel::store::migrations
