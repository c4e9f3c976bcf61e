// The page's error of a web service call: one class for the page and the engine.
export { errorMessage, isKestrovaApiError, isUnauthorized, KestrovaApiError } from "../engine";
