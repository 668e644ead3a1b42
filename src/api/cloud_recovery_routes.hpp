#pragma once
// What became of the cloud tasks a stopped run left behind, for the signed-in
// account: the page shows a notice for each one this start collected (or
// could not) and dismisses it once read.
//
//   GET  /api/cloud_recovered          {"tasks": [{task_id, tool, tool_name, original_name,
//                                       status: "recovering"|"done"|"failed", result_url?, message?}]}
//   POST /api/cloud_recovered/dismiss  {"task_id"} -> {"dismissed": bool}
#include "storage/pending_cloud_tasks.hpp"

namespace lumidrel::api {

class ApiApp;

void register_cloud_recovery_routes(ApiApp& app, storage::PendingCloudTasks ledger);

}  // namespace lumidrel::api
