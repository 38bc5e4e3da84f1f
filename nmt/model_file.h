// The variable table of a model.bin (binary versions 1 to 6): names, types,
// shapes and payload locations inside the memory mapping, aliases resolved.
// Parsing checks every length and offset against the mapping; nothing is
// read outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nmt/mapped_file.h"

namespace zemo::nmt {

enum class DType : std::uint8_t { f32 = 0, i8 = 1, i16 = 2, i32 = 3, f16 = 4, bf16 = 5 };

const char* dtype_name(DType t);
std::size_t dtype_size(DType t);

struct Variable {
  std::string name;  // the stored name (after the old-name upgrade)
  DType dtype = DType::f32;
  std::vector<std::uint32_t> shape;
  const std::uint8_t* data = nullptr;  // unaligned, inside the mapping
  std::size_t num_bytes = 0;

  std::size_t elements() const { return num_bytes / dtype_size(dtype); }
  bool is_scalar() const { return shape.empty(); }
  std::string shape_string() const;
  // Any scalar (or single-element) variable as a number.
  double scalar() const;
  // A rank-1 int8 array holding UTF-8 bytes.
  std::string as_string() const;
  // Elements widened to float32 (float, half, bfloat16 and integer types).
  std::vector<float> to_float() const;
};

class ModelFile {
 public:
  // Maps and parses `path`. Throws std::runtime_error naming the problem.
  explicit ModelFile(const std::string& path);
  // Parses an already mapped file (used by the loader and by tests).
  explicit ModelFile(MappedFile file, const std::string& label);

  std::uint32_t binary_version() const { return binary_version_; }
  const std::string& spec_name() const { return spec_name_; }
  std::uint32_t spec_revision() const { return spec_revision_; }

  // Looks a name up (aliases resolved). nullptr when absent.
  const Variable* find(const std::string& name) const;
  // Like find, and marks the name as used by the model code.
  const Variable* take(const std::string& name);
  // Stored variables that nobody took under any of their names.
  std::vector<std::string> untaken() const;
  // Every name, stored and aliased.
  std::vector<std::string> names() const;
  // Whether the file was shortened or modified since it was mapped.
  bool changed() const { return file_.changed(); }

 private:
  void parse(const std::string& label);

  MappedFile file_;
  std::uint32_t binary_version_ = 0;
  std::string spec_name_;
  std::uint32_t spec_revision_ = 1;
  std::vector<Variable> variables_;
  std::map<std::string, std::size_t> index_;  // stored and alias names -> variables_
  std::set<std::string> taken_;
};

}  // namespace zemo::nmt
