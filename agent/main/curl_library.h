/*
 * libcurl, mapped for the time of one upload
 *
 * Debian's libcurl brings some twenty libraries (gnutls, krb5, ldap, ssh,
 * ...) whose relocated data and start-up state are about 600 KB of
 * private memory of every process that links them. The agent uploads
 * seldom, so it maps them only while it does.
 */

#pragma once

#include <curl/curl.h>

namespace Cloudlink { class Curl_library; }


class Cloudlink::Curl_library
{
	private:

		void *_handle;

		void *_symbol(char const *name);

		template <typename FN>
		void _bind(FN &fn, char const *name) { fn = reinterpret_cast<FN>(_symbol(name)); }

	public:

		/* logged when raised */
		struct Load_failed { };

		CURLcode     (*global_init)   (long) = nullptr;
		void         (*global_cleanup)() = nullptr;
		CURL        *(*easy_init)     () = nullptr;
		void         (*easy_cleanup)  (CURL *) = nullptr;
		CURLcode     (*easy_setopt)   (CURL *, CURLoption, ...) = nullptr;
		CURLcode     (*easy_getinfo)  (CURL *, CURLINFO, ...) = nullptr;
		char const  *(*easy_strerror) (CURLcode) = nullptr;
		char        *(*easy_escape)   (CURL *, char const *, int) = nullptr;
		void         (*free_text)     (void *) = nullptr;
		curl_slist  *(*slist_append)  (curl_slist *, char const *) = nullptr;
		void         (*slist_free_all)(curl_slist *) = nullptr;

		CURLM       *(*multi_init)         () = nullptr;
		CURLMcode    (*multi_cleanup)      (CURLM *) = nullptr;
		CURLMcode    (*multi_setopt)       (CURLM *, CURLMoption, ...) = nullptr;
		CURLMcode    (*multi_add_handle)   (CURLM *, CURL *) = nullptr;
		CURLMcode    (*multi_remove_handle)(CURLM *, CURL *) = nullptr;
		CURLMcode    (*multi_socket_action)(CURLM *, curl_socket_t, int, int *) = nullptr;
		CURLMsg     *(*multi_info_read)    (CURLM *, int *) = nullptr;
		char const  *(*multi_strerror)     (CURLMcode) = nullptr;

		/*
		 * Maps libcurl and sets up its global state (all features)
		 *
		 * Raises 'Load_failed'. Not thread-safe, as libcurl's global set-up.
		 */
		Curl_library();

		~Curl_library();

		Curl_library(Curl_library const &) = delete;
		Curl_library &operator = (Curl_library const &) = delete;
};
