// A node's state in a few lines for an operator at a shell, read from the
// text of its metrics endpoint (kelvo-manager status).
#pragma once

#include <cstdint>
#include <string>

// The lines for the page text, the wall clock's now in seconds since 1970
// giving the uptime; empty when the text holds no build info (not a node's
// page).
std::string DescribeNode(const std::string& text, int64_t nowSeconds);
