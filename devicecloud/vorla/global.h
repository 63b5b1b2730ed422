// Process-wide initialisation of the storage SDK. Called by get_upload_token before every
// token; safe from any thread and cheap after the first call.
#pragma once

// `flags` is ignored. Initialises libcurl globally, with all its features, once per process
// however often it is called; nothing is ever undone.
void Vorla_Global_Init(long flags);
