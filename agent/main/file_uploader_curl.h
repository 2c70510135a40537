/*
 * libcurl easy handle and header list of one HTTPS request
 */

#pragma once

#include <cstdint>

#include <genode/string.h>
#include <platform/descriptors.h>

#include "curl_library.h"

namespace Cloudlink {

	class Curl_request;

	/*
	 * libcurl's text of a failed transfer, with the cause it does not see:
	 * without descriptors its resolver says "Couldn't resolve host name"
	 */
	inline Genode::String<160> curl_failure(Curl_library &curl, CURLcode result)
	{
		return Genode::String<160>(Genode::Cstring(curl.easy_strerror(result)),
		                           Platform::out_of_descriptors() ? " (too many open files)" : "");
	}

	/*
	 * SO_SNDBUF value for an upload connection: twice its delivery rate
	 * (bytes/s) times its smallest round trip (us), within 'min' and 'max'
	 */
	inline int upload_send_buffer(std::uint64_t delivery_rate, std::uint32_t min_rtt_us,
	                              int min, int max)
	{
		std::uint64_t const bdp = 2 * delivery_rate * min_rtt_us / 1000000;
		return bdp < (std::uint64_t)min ? min : bdp > (std::uint64_t)max ? max : int(bdp);
	}
}


class Cloudlink::Curl_request
{
	private:

		Curl_library &_curl;
		CURL         *_handle  = _curl.easy_init();
		curl_slist   *_headers = nullptr;

	public:

		Curl_request(Curl_library &curl) : _curl(curl) { }

		~Curl_request()
		{
			if (_handle)
				_curl.easy_cleanup(_handle);
			_curl.slist_free_all(_headers);
		}

		Curl_request(Curl_request const &) = delete;
		Curl_request &operator = (Curl_request const &) = delete;

		bool valid() const { return _handle != nullptr; }

		CURL *handle() { return _handle; }

		/*
		 * Append a header line, returns false when out of memory
		 */
		bool append_header(char const *line)
		{
			curl_slist *headers = _curl.slist_append(_headers, line);
			if (!headers)
				return false;
			_headers = headers;
			return true;
		}

		/* libcurl keeps only the pointer, the list must be complete */
		curl_slist *headers() const { return _headers; }
};
