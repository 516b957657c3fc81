import { Launcher, subscribe } from './bridge';

const STORES = [
  'launcherUpdateProgress',
  'launcherUpdateMessage',
  'launcherState',
  'launcherError',
  'launcherSignIn',
  'launcherUpdateDownload',
];

// Values of these stores end a Retry that the failure screen is waiting on.
const FAILURE_STORES = ['launcherState', 'launcherError'];

// Follows the back end's stores: subscribes to the six stores, then asks
// for the state, and calls show(view) with every new view ({started, state,
// failureStoreSets}) from the answer on. Returns the function that stops it.
// Values that arrive before show() is given are kept for it.
function follow() {
  let show = null;
  let started = false;
  let state = { launcherState: undefined };
  let failureStoreSets = 0;
  let active = true;
  // Values that arrive before the answer are newer than (or equal to) the
  // answer's, so they win when the answer is merged.
  const early = {};
  const update = () => show?.({ started, state, failureStoreSets });

  const listen = (key) =>
    subscribe(key, (value) => {
      console.log(key, ':subscribe: <<', value);
      if (FAILURE_STORES.includes(key)) failureStoreSets += 1;
      state = { ...state, [key]: value };
      console.log('App state', state);
      if (!started) {
        early[key] = value;
        return;
      }
      update();
    });

  // Subscribing before asking means no value set while the answer is on
  // its way can be missed.
  const unsubscribers = STORES.map(listen);
  Launcher.GetState().then(
    (answer) => {
      if (!active) return;
      started = true;
      state = { ...state, ...answer, ...early };
      console.log('App started with state', state);
      update();
      for (const key of Object.keys(answer ?? {})) {
        if (!STORES.includes(key)) unsubscribers.push(listen(key));
      }
    },
    // Without an answer the page stays on the loading text; there is
    // nothing the user could do about it here.
    () => {},
  );

  return {
    attach(callback) {
      show = callback;
      if (started) update();
    },
    stop() {
      active = false;
      unsubscribers.forEach((unsubscribe) => unsubscribe());
    },
  };
}

let followedEarly = null;

// Starts following the stores before the page has rendered anything, so
// that the question for the state is on its way while React sets up.
export function followLauncherStateEarly() {
  followedEarly ??= follow();
}

// Calls show(view) with every view of the back end's state; the first
// caller takes over what followLauncherStateEarly() started. Returns the
// function that stops following.
export function followLauncherState(show) {
  const following = followedEarly ?? follow();
  followedEarly = null;
  following.attach(show);
  return following.stop;
}
