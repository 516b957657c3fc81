import { LinearProgress } from './controls/Progress';
import StatusColumn from './StatusColumn';

export default function UpdatingScreen({ state }) {
  return (
    <StatusColumn heading="Updating">
      <LinearProgress value={state.launcherUpdateProgress ?? 0} />
      <p className="MuiTypography-root MuiTypography-body1 MuiTypography-alignCenter ui-body1-centred">
        {state.launcherUpdateMessage}
      </p>
    </StatusColumn>
  );
}
