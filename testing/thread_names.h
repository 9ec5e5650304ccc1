// The names of this process's threads, as /proc lists them: how tests find the threads a load or
// a validation pass started ("worker_1", "writer", "validator_2") and check none outlived it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace scree_testing {

std::vector<std::string> thread_names();

// How many threads of this process have a name starting with one of `prefixes`.
size_t threads_named(std::initializer_list<std::string_view> prefixes);

}  // namespace scree_testing
