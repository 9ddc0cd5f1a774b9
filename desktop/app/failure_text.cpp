/*
 * Rethrows a captured exception so its type decides the text returned.
 */
#include "desktop/app/failure_text.hpp"

namespace desktop {

std::string failure_text(std::exception_ptr e) {
  try {
    // `e` must not be null.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace desktop
