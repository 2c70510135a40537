/*
 * Temporary directory for a test
 */

#include <gw_test/temp_dir.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

// Creates the directory with mkdtemp(), which replaces the six X in place and so needs a writable,
// null-terminated buffer, and removes the whole tree in the destructor.
Gw_test::Temp_dir::Temp_dir(std::string const &prefix)
{
	// An empty TMPDIR counts as unset.
	char const *tmp = getenv("TMPDIR");
	std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";

	std::vector<char> buf(templ.begin(), templ.end());
	buf.push_back(0);
	if (!mkdtemp(buf.data()))
		throw std::runtime_error("mkdtemp " + templ + ": " + strerror(errno));
	_path = buf.data();
}


Gw_test::Temp_dir::~Temp_dir()
{
	if (getenv("GW_KEEP_TEST_DIRS"))
		return;

	std::error_code ec;
	// With the error code a failed removal is ignored, as an exception leaving the destructor
	// would end the test process.
	std::filesystem::remove_all(_path, ec);
}
