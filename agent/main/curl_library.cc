/*
 * libcurl, mapped for the time of one upload
 */

#include <dlfcn.h>

#include <genode/log.h>

#include "curl_library.h"

using Cloudlink::Curl_library;


// Loads libcurl at run time and fills the function pointers of Curl_library. The constructor maps
// the library, resolves each name through _symbol and then runs the global set-up; the destructor
// undoes this in reverse order. A throwing constructor skips the destructor, so failures after
// dlopen close the handle themselves.
void *Curl_library::_symbol(char const *name)
{
	void *symbol = ::dlsym(_handle, name);
	if (!symbol) {
		Genode::error("failed to load libcurl: ", ::dlerror());
		::dlclose(_handle);
		throw Load_failed();
	}
	return symbol;
}


Curl_library::Curl_library()
:
	_handle(::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL))
{
	if (!_handle) {
		Genode::error("failed to load libcurl: ", ::dlerror());
		throw Load_failed();
	}

	_bind(global_init,    "curl_global_init");
	_bind(global_cleanup, "curl_global_cleanup");
	_bind(easy_init,      "curl_easy_init");
	_bind(easy_cleanup,   "curl_easy_cleanup");
	_bind(easy_setopt,    "curl_easy_setopt");
	_bind(easy_getinfo,   "curl_easy_getinfo");
	_bind(easy_strerror,  "curl_easy_strerror");
	_bind(easy_escape,    "curl_easy_escape");
	_bind(free_text,      "curl_free");
	_bind(slist_append,   "curl_slist_append");
	_bind(slist_free_all, "curl_slist_free_all");

	_bind(multi_init,          "curl_multi_init");
	_bind(multi_cleanup,       "curl_multi_cleanup");
	_bind(multi_setopt,        "curl_multi_setopt");
	_bind(multi_add_handle,    "curl_multi_add_handle");
	_bind(multi_remove_handle, "curl_multi_remove_handle");
	_bind(multi_socket_action, "curl_multi_socket_action");
	_bind(multi_info_read,     "curl_multi_info_read");
	_bind(multi_strerror,      "curl_multi_strerror");

	CURLcode const result = global_init(CURL_GLOBAL_ALL);
	if (result != CURLE_OK) {
		Genode::error("failed to initialize curl: ", easy_strerror(result));
		::dlclose(_handle);
		throw Load_failed();
	}
}


Curl_library::~Curl_library()
{
	// This calls into the mapped library, so it has to precede dlclose.
	global_cleanup();
	::dlclose(_handle);
}
