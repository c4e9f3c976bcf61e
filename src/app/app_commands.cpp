/*
 * Builds the app's own command table, in which an entry ties a page command's name to where it
 * runs, the readers of its arguments and a handler. A handler either returns its answer at once,
 * as JSON text or an error, or passes the work to the blocking pool and returns kAnswersLater, and
 * the pool job then answers through the responder. The table keeps no state of its own: what the
 * handlers act on arrives with each call in the AppCommandContext.
 */
#include "app/commands.h"
#include "app/page_handover.h"
#include "app/records/audit_snapshot.h"
#include "app/stores/audit_snapshot_file.h"
#include "app/stores/desktop_session.h"

#include <spdlog/spdlog.h>

namespace kestrova::app {

// host_commands() keeps these entries for the life of the process, so a handler must not capture
// anything that belongs to a single call.
CommandTable<AppCommandContext> app_commands() {
  using C = AppCommandContext;
  // The store is made anew at each call from that call's services, so replaced services take
  // effect without rebuilding the table. private_store is dereferenced here and must be set before
  // a session command runs.
  auto sessions = [](C& c) { return DesktopSessionStore(*c.services.private_store, c.services.app_data_dir); };
  return {
      {"update_background_status", Runs::Ui, args(arg::text("status")),
       [](C& c, const Responder&, std::string status) -> Answer {
         if (auto updated = c.tray.update_background_status(status); !updated) {
           return CommandResult(std::unexpected(updated.error()));
         }
         return kNullResult;
       }},
      {"confirm_explicit_quit", Runs::Ui, args(),
       [](C& c, const Responder&) -> Answer {
         // Sets the gateway's stop marker and the quit flag before it asks for the exit. When the
         // host does not take the request, the process ends inside this call and the null below is
         // never sent.
         confirm_explicit_quit(c.host);
         return kNullResult;
       }},
      {"write_execution_audit_snapshot", Runs::Ui,
       args(arg::record("snapshot", records::read_execution_audit_snapshot)),
       [](C& c, const Responder&, records::ExecutionAuditSnapshot snapshot) -> Answer {
         // The write ends before the answer is given, so null tells the page that it reported
         // success.
         return null_or_error(write_execution_audit_snapshot(c.services.app_data_dir, snapshot));
       }},
      {"save_desktop_session", Runs::Ui, args(arg::text("session")),
       [sessions](C& c, const Responder&, std::string session) -> Answer {
         return null_or_error(sessions(c).save(session));
       }},
      {"load_desktop_session", Runs::Ui, args(),
       [sessions](C& c, const Responder&) -> Answer {
         auto loaded = sessions(c).load();
         if (!loaded) return CommandResult(std::unexpected(loaded.error()));
         // No stored session is a normal outcome and answers null; only a failed load is an error.
         if (!*loaded) return kNullResult;
         // An answer has to be JSON text, so the session is serialised rather than passed on raw.
         // Bytes that are not valid UTF-8 become U+FFFD; the default handler would throw on them.
         return Json(**loaded).dump(-1, ' ', false, Json::error_handler_t::replace);
       }},
      {"clear_desktop_session", Runs::Ui, args(),
       [sessions](C& c, const Responder&) -> Answer { return null_or_error(sessions(c).clear()); }},
      {"open_ibkr_gateway_download", Runs::Ui, args(),
       [](C& c, const Responder& responder) -> Answer {
         // The job may run after this call's context is gone, so it captures the services and not
         // `c`. The services must outlive the job.
         answer_blocking(c.services.run_blocking, responder, [&services = c.services]() -> CommandResult {
           return null_or_error(open_ibkr_gateway_download(services.web, services.open_url));
         });
         // Makes the dispatcher leave the responder alone. Returning a result here as well would
         // answer the call twice.
         return kAnswersLater;
       }},
      {"open_desktop_auth_url", Runs::Task, args(arg::text("url")),
       [](C& c, const Responder& responder, std::string url) -> Answer {
         answer_blocking(c.services.run_blocking, responder,
                         [&services = c.services, url = std::move(url)]() -> CommandResult {
                           return null_or_error(open_desktop_auth_url(url, services.web, services.open_url));
                         });
         return kAnswersLater;
       }},
      // The page's desktop notifications (Linux has no per-program permission to ask for): true when
      // a notification server took it, false when none answers.
      {"show_desktop_notification", Runs::Task, args(arg::text("title"), arg::text("body")),
       [](C& c, const Responder& responder, std::string title, std::string body) -> Answer {
         answer_blocking(
             c.services.run_blocking, responder,
             [notify = c.services.notify, title = std::move(title), body = std::move(body)]() -> CommandResult {
               // An empty notify gives false without being called. Both outcomes resolve the call
               // with a JSON boolean; only an exception rejects it, through answer_blocking.
               return std::string(notify && notify(title, body) ? "true" : "false");
             });
         return kAnswersLater;
       }},
      // A page that is restored and listens to the host takes what the host kept for it: which of the
      // batches it asks about this process received, a quit asked while no page listened, and the
      // outcome of a download that finished meanwhile (page_handover.h). Once per page.
      {"take_page_handover", Runs::Ui, args(arg::text_list("intentIds")),
       [](C& c, const Responder& responder, std::vector<std::string> intent_ids) -> Answer {
         // Checked before the hand-over is touched, so a refused call does not use up the page's
         // one check-in. A list of exactly kMaxAskedIntents still passes.
         if (intent_ids.size() > kMaxAskedIntents) {
           return CommandResult(std::unexpected("A page may ask about at most " + std::to_string(kMaxAskedIntents) +
                                                " execution batches at once"));
         }
         PageHandover& handover = c.services.handover != nullptr ? *c.services.handover : process_page_handover();
         PageHandover::Receipts receipts = handover.receipts(intent_ids);
         PageHandover::Taken taken = handover.check_in(responder);
         if (taken.quit_requested || taken.download) {
           spdlog::info("The page takes what came while no page listened: {}",
                        taken.quit_requested && taken.download ? "a quit asked and a download's outcome"
                        : taken.quit_requested                 ? "a quit asked"
                                                               : "a download's outcome");
         }
         // The ordered type keeps the keys in the order they are set here; plain nlohmann::json
         // would sort them and put "download" first.
         nlohmann::ordered_json answer;
         answer["hostInstance"] = handover.instance();
         answer["receivedIntentIds"] = receipts.received;
         answer["notReceivedIntentIds"] = receipts.not_received;
         answer["quitRequested"] = taken.quit_requested;
         // Written as null when there is none, so the key is present in each answer.
         answer["download"] = taken.download ? *taken.download : nlohmann::json(nullptr);
         return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
       }},
  };
}

}  // namespace kestrova::app
