/*
 * Upload of the files of a directory to the IoT hub's blob storage
 */

#include <cstring>

#include <dirent.h>
#include <json-c/json_object.h>

#include <genode/host_path.h>
#include <genode/log.h>

#include "file_uploader.h"
#include "file_uploader_curl.h"
#include "file_uploader_directory.h"
#include "file_uploader_file.h"
#include "timestamp.h"

using namespace Cloudlink;

using Status = File_uploader::Status;

namespace {

	char const *const API_VERSION = "2020-03-13";

	bool succeeded(Status status) { return status >= 200 && status <= 299; }

	/* libcurl writes unused response bodies to stdout unless told otherwise */
	size_t discard(char *, size_t size, size_t nmemb, void *) { return size * nmemb; }

	/* body of the SAS request: {"blobName":"<name>"} without spaces */
	Genode::String<1025> sas_request_body(File_uploader::Blob_name const &blob_name)
	{
		json_object *name = JSON::checked_alloc(::json_object_new_string(blob_name.string()));
		Genode::String<1025> const body("{\"blobName\":",
			::json_object_to_json_string_ext(name, JSON_C_TO_STRING_PLAIN
			                                     | JSON_C_TO_STRING_NOSLASHESCAPE),
			"}");
		::json_object_put(name);
		return body;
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


File_uploader::Tokenizer::Tokenizer() : tokener(::json_tokener_new())
{
	if (!tokener)
		JSON::raise("failed to create tokenizer");
}


File_uploader::Tokenizer::~Tokenizer() { ::json_tokener_free(tokener); }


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
	Curl_request request { };

	bool initialized = request.valid() && request.append_header("User-Agent: cloud_agent");
	for (char const *header : headers)
		initialized = initialized && request.append_header(header);

	if (!initialized) {
		Genode::error("failed to initialize curl");
		return 500;
	}

	CURL *curl = request.handle();

	/* libcurl copies every string option */
	::curl_easy_setopt(curl, CURLOPT_URL, url);
	::curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
	::curl_easy_setopt(curl, CURLOPT_CAINFO, (char const *)nullptr);
	::curl_easy_setopt(curl, CURLOPT_CAPATH,  Platform::host_path(_ca_path).string());
	::curl_easy_setopt(curl, CURLOPT_SSLCERT, Platform::host_path(_cert_path).string());
	::curl_easy_setopt(curl, CURLOPT_SSLKEY,  Platform::host_path(_key_path).string());
	::curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
	request.apply_headers();

	setup(curl);

	CURLcode const result = ::curl_easy_perform(curl);
	if (result != CURLE_OK)
		Genode::error("curl failed: ", ::curl_easy_strerror(result));

	long code = 0;
	if (::curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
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

	/* a chunk that does not parse is dropped, not an error of the transfer */
	return length;
}


void File_uploader::_on_sas_response_chunk(char const *data, size_t length)
{
	json_object *value = ::json_tokener_parse_ex(_tokenizer.tokener, data, (int)length);
	if (value) {
		_response = JSON::Object(value, true);
		return;
	}

	Genode::error("JSON: failed to parse '", Genode::Cstring(data, length), "'");
	Genode::error("received invalid JSON response from Azure while uploading file!");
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
		::curl_easy_setopt(curl, CURLOPT_POST, 1L);
		::curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.string());
		::curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, (long)std::strlen(body.string()));
		::curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, _sas_response_chunk);
		::curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);

		Genode::log("requesting SAS URI for uploading file '", blob_name,
		            "' to blob storage");
	});

	/* an unfinished or broken answer must not leak into the next one */
	if (::json_tokener_get_error(_tokenizer.tokener) != json_tokener_success)
		::json_tokener_reset(_tokenizer.tokener);

	return status;
}


Status File_uploader::_construct_sas_uri(Url &uri)
{
	try {
		Url const host_name      = _response.string_value<2048>("hostName");
		Url const container_name = _response.string_value<2048>("containerName");
		Url const blob_name      = _response.string_value<2048>("blobName");
		Url const sas_token      = _response.string_value<2048>("sasToken");

		/* the token brings its own '?' */
		uri = Url("https://", host_name, "/", container_name, "/", blob_name, sas_token);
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
			::curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
			::curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, (curl_off_t)size);
			::curl_easy_setopt(curl, CURLOPT_READFUNCTION, Upload_source::read_callback);
			::curl_easy_setopt(curl, CURLOPT_READDATA, &source);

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
		::curl_easy_setopt(curl, CURLOPT_POST, 1L);
		::curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text);
		::curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, (long)std::strlen(text));

		Genode::log("notifying IoT Hub of file upload, response code was ",
		            (unsigned)upload_status);
	});
}


Status File_uploader::_upload_file(Path const &path)
{
	try {
		Status status = _request_sas(blob_name(path));
		if (status != 200)
			return status;

		Url sas_uri { };
		status = _construct_sas_uri(sas_uri);
		if (status != 200)
			return status;

		return _notify(_upload(path, sas_uri));
	}
	catch (JSON::Exception const &) {
		/* json-c ran out of memory, the model has logged it */
		return 500;
	}
}


Status File_uploader::upload_directory(char const *directory_path)
{
	Path const path { directory_path };

	Genode::log("uploading every file in directory '", path, "'");

	try {
		Directory directory { path };

		Status status = 200;
		while (struct dirent const *entry = directory.next()) {

			/* links, directories and entries of unknown kind stay behind */
			if (entry->d_type != DT_REG)
				continue;

			/* after the first failure the rest is only read */
			if (!succeeded(status))
				continue;

			status = _upload_file(Path(path, "/", entry->d_name));
		}
		directory.rewind();
		return status;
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
