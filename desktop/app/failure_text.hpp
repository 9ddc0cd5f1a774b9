#pragma once
// The text of whatever a thread body caught, for the failure its caller expects.
#include <exception>
#include <string>

namespace desktop {

std::string failure_text(std::exception_ptr e);

}  // namespace desktop
