#include "conc/chan.h"

namespace conc {

const errors::Error& ErrClosed() {
  static const errors::Error e = errors::New("channel closed");
  return e;
}

}  // namespace conc
