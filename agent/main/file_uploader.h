/*
 * Upload of the files of a directory to the IoT hub's blob storage
 *
 * Per file three HTTPS requests: a storage address with a shared-access
 * signature (SAS) from the hub, a PUT of the file's bytes as block blob,
 * and a notification to the hub about the outcome.
 */

#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include <genode/string.h>

#include <cloudlink/json.h>

#include "curl_library.h"

namespace Cloudlink { class File_uploader; }


class Cloudlink::File_uploader
{
	public:

		/* HTTP status of a request, 500 for a local failure or no response */
		using Status    = std::uint16_t;
		using Url       = Genode::String<2048>;
		using Path      = Genode::String<256>;
		using Blob_name = Genode::String<256>;

	private:

		/* of one call: further files only while the last request went well */
		struct Outcome;

		Url const    _sas_request_url;
		Url const    _notification_url;
		JSON::Parser _tokenizer { };
		JSON::Object _response  { };

		/* SAS answer received so far that is no complete JSON value yet */
		std::string  _unparsed  { };

		/* mapped while 'upload_directory' runs */
		Curl_library *_curl = nullptr;

		/* one request with the settings common to all, 'setup(CURL *)' adds its own */
		template <typename SETUP_FN>
		Status _perform(char const *url, std::initializer_list<char const *> headers,
		                SETUP_FN const &setup);

		static size_t _sas_response_chunk(char *, size_t, size_t, void *);
		void _on_sas_response_chunk(char const *data, size_t length);

		Status _request_sas(Blob_name const &blob_name);
		Status _construct_sas_uri(Url &uri);
		Status _upload(Path const &path, Url const &sas_uri);
		Status _notify(Status upload_status);
		void   _upload_file(Path const &path, Outcome &outcome);
		Status _upload_every_file(Path const &path);

	public:

		/*
		 * Raises 'JSON::Exception' if the tokenizer cannot be created
		 */
		File_uploader(char const *hub_host_name, char const *device_id);

		File_uploader(File_uploader const &) = delete;
		File_uploader &operator = (File_uploader const &) = delete;

		/*
		 * Upload every regular file of 'directory'
		 *
		 * Returns the hub's success status (200 without files) when all
		 * files went up, else the first failing status (500 for a local
		 * failure). A failed upload that the hub took note of does not
		 * stop the next files. Blocks until done and must be called in the
		 * C library's context. Maps libcurl for the time of the call.
		 */
		Status upload_directory(char const *directory);
};
