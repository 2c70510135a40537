/*
 * Upload of the files of a directory to the IoT hub's blob storage
 */

#include <cstring>

#include <dirent.h>
#include <malloc.h>
#include <json-c/json_object.h>

#include <genode/host_path.h>
#include <genode/log.h>

#include "credential_paths.h"
#include "file_uploader.h"
#include "file_uploader_curl.h"
#include "file_uploader_directory.h"
#include "file_uploader_file.h"
#include "timestamp.h"

using namespace Cloudlink;

using Status = File_uploader::Status;

namespace {

	char const *const API_VERSION = "2020-03-13";

	/* SAS answers are a few hundred bytes */
	std::size_t const MAX_SAS_ANSWER = 64*1024;

	bool succeeded(Status status) { return status >= 200 && status <= 299; }

	/* libcurl writes unused response bodies to stdout unless told otherwise */
	size_t discard(char *, size_t size, size_t nmemb, void *) { return size * nmemb; }

	/* body of the SAS request: {"blobName":"<name>"} without spaces */
	Genode::String<1025> sas_request_body(File_uploader::Blob_name const &blob_name)
	{
		json_object *name = JSON::checked_alloc(::json_object_new_string(blob_name.string()));
		char const *quoted = ::json_object_to_json_string_ext(name,
			JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);

		Genode::String<1025> body { };
		if (quoted)
			body = Genode::String<1025>("{\"blobName\":", quoted, "}");
		::json_object_put(name);

		if (!quoted)
			JSON::raise("out of memory");
		return body;
	}

	/*
	 * Blob name as URI path: a blank or a quote of a file name is no URI
	 * character. Each element is percent-encoded, the "/" between them
	 * stays. False when libcurl runs out of memory.
	 */
	bool append_uri_path(Curl_library &curl, std::string &uri, char const *name)
	{
		for (;;) {
			char const *slash  = std::strchr(name, '/');
			size_t const length = slash ? size_t(slash - name) : std::strlen(name);

			/* libcurl takes a length of 0 as "up to the zero byte" */
			if (length > 0) {
				char *escaped = curl.easy_escape(nullptr, name, int(length));
				if (!escaped)
					return false;
				uri += escaped;
				curl.free_text(escaped);
			}
			if (!slash)
				return true;

			uri += '/';
			name = slash + 1;
		}
	}

	File_uploader::Blob_name blob_name(File_uploader::Path const &path)
	{
		char const *slash = std::strrchr(path.string(), '/');
		char const *name  = slash ? slash + 1 : path.string();

		return File_uploader::Blob_name(name, "_", timestamp("%Y%m%dT%H%M%SZ"));
	}

	/* PUT body straight from the file, never more than the announced size */
	struct Upload_source
	{
		Readonly_file &file;
		off_t const    size;
		off_t          sent = 0;

		size_t read(char *buffer, size_t length)
		{
			off_t  const remaining = size - sent;
			size_t const wanted    = (off_t)length < remaining ? length : (size_t)remaining;
			size_t const n         = file.read(buffer, wanted);
			sent += (off_t)n;
			if (n < wanted)
				throw Readonly_file::Read_exception();
			return n;
		}

		static size_t read_callback(char *buffer, size_t size, size_t nitems, void *data)
		{
			try {
				return static_cast<Upload_source *>(data)->read(buffer, size * nitems);
			} catch (...) { }

			Genode::error("failed to read file for transfer");
			return CURL_READFUNC_ABORT;
		}
	};
}


struct File_uploader::Outcome
{
	Status last          = 200;
	Status first_failure = 0;

	void add(Status status)
	{
		last = status;
		if (!succeeded(status) && !first_failure)
			first_failure = status;
	}

	bool go_on() const { return succeeded(last); }

	Status result() const { return first_failure ? first_failure : last; }
};


File_uploader::File_uploader(char const *hub_host_name, char const *device_id)
:
	_sas_request_url("https://", hub_host_name, "/devices/", device_id,
	                 "/files?api-version=", API_VERSION),
	_notification_url("https://", hub_host_name, "/devices/", device_id,
	                  "/files/notifications/?api-version=", API_VERSION)
{ }


template <typename SETUP_FN>
Status File_uploader::_perform(char const *url,
                               std::initializer_list<char const *> headers,
                               SETUP_FN const &setup)
{
	Curl_request request { *_curl };

	/*
	 * libcurl copies every string option and may run out of memory doing
	 * so. A lost CA path would leave libcurl's built-in one in place.
	 */
	auto const configured = [&] {
		if (!request.valid() || !request.append_header("User-Agent: cloud_agent"))
			return false;
		for (char const *header : headers)
			if (!request.append_header(header))
				return false;

		CURL *curl = request.handle();
		return _curl->easy_setopt(curl, CURLOPT_URL, url) == CURLE_OK
		    && _curl->easy_setopt(curl, CURLOPT_FAILONERROR, 1L) == CURLE_OK
		    && _curl->easy_setopt(curl, CURLOPT_CAINFO, (char const *)nullptr) == CURLE_OK
		    && _curl->easy_setopt(curl, CURLOPT_CAPATH,  Platform::host_path(Azure::ca_path).string()) == CURLE_OK
		    && _curl->easy_setopt(curl, CURLOPT_SSLCERT, Platform::host_path(Azure::cert_path).string()) == CURLE_OK
		    && _curl->easy_setopt(curl, CURLOPT_SSLKEY,  Platform::host_path(Azure::key_path).string()) == CURLE_OK
		    && _curl->easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard) == CURLE_OK
		    && _curl->easy_setopt(curl, CURLOPT_HTTPHEADER, request.headers()) == CURLE_OK;
	};

	if (!configured()) {
		Genode::error("failed to initialize curl");
		return 500;
	}

	CURL *curl = request.handle();
	setup(curl);

	CURLcode const result = _curl->easy_perform(curl);
	if (result != CURLE_OK)
		Genode::error("curl failed: ", curl_failure(*_curl, result));

	long code = 0;
	if (_curl->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
		code = 0;

	/*
	 * No final answer: nothing at all (0), or only the interim
	 * "100 Continue" of an upload that broke off.
	 */
	if (code < 200)
		return 500;

	return Status(code & 0xffff);
}


size_t File_uploader::_sas_response_chunk(char *data, size_t size, size_t nmemb, void *uploader)
{
	size_t const length = size * nmemb;

	/* nothing may unwind through libcurl */
	try {
		static_cast<File_uploader *>(uploader)->_on_sas_response_chunk(data, length);
	} catch (...) { }

	/* a piece that does not parse is no error of the transfer */
	return length;
}


void File_uploader::_on_sas_response_chunk(char const *data, size_t length)
{
	/*
	 * The parser starts afresh after a text that is no complete value, so
	 * an answer in several pieces is parsed again with the pieces so far.
	 */
	_unparsed.append(data, length);
	try {
		_response = _tokenizer.parse(_unparsed.data(), _unparsed.size());
		_unparsed.clear();
	}
	catch (JSON::Exception const &) {
		Genode::error("received invalid JSON response from Azure while uploading file!");

		/* far beyond any SAS answer, the next piece stands alone */
		if (_unparsed.size() > MAX_SAS_ANSWER)
			_unparsed.clear();
	}
}


Status File_uploader::_request_sas(Blob_name const &blob_name)
{
	/* a 200 answer that never parses must fail at the SAS URI */
	_response = JSON::Object();

	Genode::String<1025> const body = sas_request_body(blob_name);

	Status const status = _perform(_sas_request_url.string(),
	                               { "Content-Type: application/json",
	                                 "Accept: application/json" },
	                               [&] (CURL *curl) {
		_curl->easy_setopt(curl, CURLOPT_POST, 1L);
		_curl->easy_setopt(curl, CURLOPT_POSTFIELDS, body.string());
		_curl->easy_setopt(curl, CURLOPT_POSTFIELDSIZE, (long)std::strlen(body.string()));
		_curl->easy_setopt(curl, CURLOPT_WRITEFUNCTION, _sas_response_chunk);
		_curl->easy_setopt(curl, CURLOPT_WRITEDATA, this);

		Genode::log("requesting SAS URI for uploading file '", blob_name,
		            "' to blob storage");
	});

	/* an unfinished answer must not leak into the next one */
	_unparsed.clear();
	_unparsed.shrink_to_fit();
	return status;
}


Status File_uploader::_construct_sas_uri(Url &uri)
{
	try {
		Url const host_name      = _response.string_value<2048>("hostName");
		Url const container_name = _response.string_value<2048>("containerName");
		Url const blob_name      = _response.string_value<2048>("blobName");
		Url const sas_token      = _response.string_value<2048>("sasToken");

		std::string path { };
		if (!append_uri_path(*_curl, path, blob_name.string())) {
			Genode::error("failed to construct SAS URI");
			return 500;
		}

		/* the token brings its own '?' */
		uri = Url("https://", host_name, "/", container_name, "/", path.c_str(), sas_token);
		return 200;
	}
	catch (JSON::Exception const &) {
		Genode::error("failed to construct SAS URI");
		return 500;
	}
}


Status File_uploader::_upload(Path const &path, Url const &sas_uri)
{
	try {
		Readonly_file file { path.string() };

		off_t size = 0;
		try { size = file.size(); }
		catch (Readonly_file::Read_exception const &) {
			Genode::error("failed to determine size of file '", path, "'");
			return 500;
		}

		Upload_source source { .file = file, .size = size };

		return _perform(sas_uri.string(), { "x-ms-blob-type: BlockBlob" },
		                [&] (CURL *curl) {
			_curl->easy_setopt(curl, CURLOPT_UPLOAD, 1L);
			_curl->easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, (curl_off_t)size);
			_curl->easy_setopt(curl, CURLOPT_READFUNCTION, Upload_source::read_callback);
			_curl->easy_setopt(curl, CURLOPT_READDATA, &source);

			Genode::log("uploading file at '", path, "' to blob storage");
		});
	}
	catch (Readonly_file::Open_exception const &) {
		Genode::error("failed to open file '", path, "' for transfer");
		return 500;
	}
}


Status File_uploader::_notify(Status upload_status)
{
	bool const success = succeeded(upload_status);

	JSON::Object body { };
	try { body.set("correlationId", _response.get("correlationId")); }
	catch (JSON::Exception const &) { return 500; }

	body.set("isSuccess",  JSON::Object::boolean(success));
	body.set("statusCode", JSON::Object::int64(upload_status));
	body.set("statusDescription", JSON::Object::string(success
	         ? "File uploaded successfully" : "File upload failed"));

	/* valid as long as 'body' stays unchanged */
	char const *text = body.text();

	return _perform(_notification_url.string(), { "Content-Type: application/json" },
	                [&] (CURL *curl) {
		_curl->easy_setopt(curl, CURLOPT_POST, 1L);
		_curl->easy_setopt(curl, CURLOPT_POSTFIELDS, text);
		_curl->easy_setopt(curl, CURLOPT_POSTFIELDSIZE, (long)std::strlen(text));

		Genode::log("notifying IoT Hub of file upload, response code was ",
		            (unsigned)upload_status);
	});
}


void File_uploader::_upload_file(Path const &path, Outcome &outcome)
{
	try {
		/* a SAS answer counts only as 200, no other success carries one */
		outcome.add(_request_sas(blob_name(path)));
		if (outcome.last != 200)
			return;

		Url sas_uri { };
		outcome.add(_construct_sas_uri(sas_uri));
		if (!succeeded(outcome.last))
			return;

		/* a failed upload counts even when the hub takes its notification */
		Status const upload_status = _upload(path, sas_uri);
		outcome.add(upload_status);
		outcome.add(_notify(upload_status));
	}
	catch (JSON::Exception const &) {
		/* json-c ran out of memory, the model has logged it */
		outcome.add(500);
	}
}


Status File_uploader::upload_directory(char const *directory_path)
{
	Path const path { directory_path };

	Genode::log("uploading every file in directory '", path, "'");

	Status status = 500;
	try {
		Curl_library curl { };

		/* no pointer to the unloaded library, however the upload ends */
		struct Forget { Curl_library *&curl; ~Forget() { curl = nullptr; } } forget { _curl };
		_curl = &curl;
		status = _upload_every_file(path);
	}
	catch (Curl_library::Load_failed const &) { }

	/* what libcurl's libraries set up and freed stays with the process otherwise */
	::malloc_trim(0);
	return status;
}


Status File_uploader::_upload_every_file(Path const &path)
{
	try {
		Directory directory { path };

		Outcome outcome { };
		while (struct dirent const *entry = directory.next()) {

			/* after the first failure the rest is only read */
			if (!outcome.go_on())
				continue;

			/* links, directories and devices stay behind */
			if (!directory.regular_file(*entry))
				continue;

			_upload_file(Path(path, "/", entry->d_name), outcome);
		}
		return outcome.result();
	}
	catch (Directory::Open_exception const &e) {
		Genode::error("failed to open directory '", path, "': ", ::strerror(e.error));
		return 500;
	}
	catch (Directory::Iterate_exception const &e) {
		Genode::error("failed to iterate directory '", path, "': ", ::strerror(e.error));
		return 500;
	}
}
