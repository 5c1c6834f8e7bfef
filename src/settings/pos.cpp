#include "settings/pos.h"

#include "text/sprintf.h"

namespace settings {

std::string SourcePos::String() const {
  if (!IsValid()) return Filename.empty() ? "-" : Filename;
  if (Filename.empty()) return text::Sprintf("%d:%d", Line, Column);
  return text::Sprintf("%s:%d:%d", Filename, Line, Column);
}

std::string PositionedError::Error() const {
  return text::Sprintf("At %s: %s", Pos.String(), Err.Message());
}

errors::Error NewPositionedError(SourcePos pos, errors::Error err) {
  PositionedError p{std::move(pos), err};
  return errors::Make(std::move(p), {std::move(err)});
}

errors::Error WithFilename(const errors::Error& err, const std::string& filename) {
  auto p = errors::Cast<PositionedError>(err);
  if (p == nullptr || !p->Pos.Filename.empty()) return err;
  SourcePos pos = p->Pos;
  pos.Filename = filename;
  return NewPositionedError(std::move(pos), p->Err);
}

}  // namespace settings
