/*
 * The current back end
 */

#include <cxxabi.h>
#include <exception>
#include <typeinfo>
#include <cstdlib>
#include <genode/exception.h>
#include <platform/backend.h>

// Keeps the process-wide pointer to the active back end, null until one is set, and describes the
// exception being handled as text.
static Platform::Backend *_current;

Platform::Backend *Platform::current_backend() { return _current; }
void Platform::current_backend(Backend *b) { _current = b; }

static std::string _demangle(char const *name)
{
	int status = 0;
	char *d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
	std::string result = (status == 0 && d) ? d : name;
	free(d);
	return result;
}

std::string Platform::current_exception_name()
{
	std::type_info *t = abi::__cxa_current_exception_type();
	if (!t) return "unknown";
	std::string name = _demangle(t->name());
	// Rethrowing gives access to the object itself: a std::exception adds its what() text, and
	// other types keep the bare type name.
	try { throw; }
	catch (std::exception const &e) { return name + " (" + e.what() + ")"; }
	catch (...) { }
	return name;
}
