import LinearProgress from '@mui/material/LinearProgress';
import Typography from '@mui/material/Typography';
import StatusColumn from './StatusColumn';

export default function UpdatingScreen({ state }) {
  return (
    <StatusColumn heading="Updating">
      <LinearProgress variant="determinate" value={state.launcherUpdateProgress ?? 0} />
      <Typography variant="body1" align="center">
        {state.launcherUpdateMessage}
      </Typography>
    </StatusColumn>
  );
}
