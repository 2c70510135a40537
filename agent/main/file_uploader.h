/*
 * Upload of the files of a directory to the IoT hub's blob storage
 *
 * Per file three HTTPS requests: a storage address with a shared-access
 * signature (SAS) from the hub, a PUT of the file's bytes as block blob,
 * and a notification to the hub about the outcome. The requests run one
 * after the other on the entrypoint, between the component's other
 * signals (curl_multi.h).
 */

#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include <genode/component.h>
#include <genode/signal.h>
#include <genode/string.h>

#include <cloudlink/json.h>

#include "curl_multi.h"

namespace Cloudlink { class File_uploader; }


class Cloudlink::File_uploader : private Curl_multi::Done_handler
{
	public:

		/* HTTP status of a request, 500 for a local failure or no response */
		using Status    = std::uint16_t;
		using Url       = Genode::String<2048>;
		using Path      = Genode::String<256>;
		using Blob_name = Genode::String<256>;

	private:

		/* of one upload: further files only while the last request went well */
		struct Outcome;

		/* one request and what libcurl reads while it runs */
		struct Transfer;

		/* everything of the upload under way, libcurl mapped for its time */
		struct Upload;

		Genode::Env &_env;

		Url const    _sas_request_url;
		Url const    _notification_url;
		JSON::Parser _tokenizer { };
		JSON::Object _response  { };

		/* SAS answer received so far that is no complete JSON value yet */
		std::string  _unparsed  { };

		Genode::Signal_context_capability const _done_sigh;

		/* the last transfer ended: libcurl goes away outside its own calls */
		Genode::Signal_handler<File_uploader> _ended_handler {
			_env.ep(), *this, &File_uploader::_handle_ended };

		std::unique_ptr<Upload> _upload { };
		bool   _ended  = false;
		Status _result = 500;

		/* a request with the settings common to all, 'setup(CURL *, Transfer &)' adds its own */
		template <typename SETUP_FN>
		bool _start(unsigned kind, char const *url, std::initializer_list<char const *> headers,
		            SETUP_FN const &setup);

		static size_t _sas_response_chunk(char *, size_t, size_t, void *);
		void _on_sas_response_chunk(char const *data, size_t length);

		/* the steps of one file, each starting the next request or the next file */
		void _next_file();
		void _request_sas();
		void _on_sas_answer(Status);
		Status _construct_sas_uri(Url &uri);
		void _put_file();
		void _notify(Status upload_status);
		void _add(Status);   /* the file's last status, then the next file */

		/* the next steps of the upload, which ends with 500 if they raise */
		template <typename FN> void _go_on(FN const &);

		/* the upload and libcurl go, their memory back to the system */
		void _release();

		void _end(Status);
		void _handle_ended();

		void transfer_done(CURL *, CURLcode) override;

	public:

		/*
		 * 'done_sigh' is signalled when an upload that 'start' left
		 * running has ended
		 *
		 * Raises 'JSON::Exception' if the tokenizer cannot be created.
		 */
		File_uploader(Genode::Env &env, char const *hub_host_name, char const *device_id,
		              Genode::Signal_context_capability done_sigh);

		~File_uploader();

		File_uploader(File_uploader const &) = delete;
		File_uploader &operator = (File_uploader const &) = delete;

		/*
		 * Start uploading every regular file of 'directory'
		 *
		 * Returns the status at once when no request is needed: 200 for a
		 * directory without files, 500 for a local failure. Otherwise the
		 * requests run and 'done_sigh' follows the last: 'result()' is the
		 * hub's success status when all files went up, else the first
		 * failing status. A failed upload that the hub took note of does
		 * not stop the next files. Not while 'running()'; in the C
		 * library's context.
		 */
		std::optional<Status> start(char const *directory);

		/* from 'start' until the done signal */
		bool running() const { return bool(_upload); }

		Status result() const { return _result; }
};
